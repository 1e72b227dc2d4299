/*
 * Checks how a provider's model name, endpoint and API key are chosen. The table tests feed
 * literal input to plain lookups and to the reader of .env text. The KeyResolution tests call
 * resolve_provider_key with an in-memory credential store, a map that plays the environment, and
 * .env files in a temporary folder. The sources are asked in the order store, environment, .env
 * files; a blank value passes the search on, while a store failure ends it with an error. The
 * store is installed through a hook outside the fixture, so each test sets it up and resets it
 * afterwards.
 */
#include "settings/providers.hpp"

#include <gtest/gtest.h>

#include <map>

#include "settings/credentials.hpp"
#include "settings_fixture.hpp"
#include "util/log.hpp"

namespace duz::settings::testing {
namespace {

TEST(ModelForProvider, Table) {
  struct Case {
    Provider provider;
    const char* configured;
    const char* sent;
  };
  // Groq accepts "whisper-large-v3" as it stands, but the other two non-empty names listed for it
  // are replaced by the turbo model, even "openai/whisper-large-v3", which Together accepts. An
  // empty name stays empty for Groq and Openai, whereas Together turns it into its default.
  const Case cases[] = {
      {Provider::Groq, "gpt-4o-transcribe", "whisper-large-v3-turbo"},
      {Provider::Groq, "openai/whisper-large-v3", "whisper-large-v3-turbo"},
      {Provider::Groq, "whisper-large-v3", "whisper-large-v3"},
      {Provider::Groq, "", ""},
      {Provider::Together, "gpt-4o-transcribe", "openai/whisper-large-v3"},
      {Provider::Together, "", "openai/whisper-large-v3"},
      {Provider::Together, "openai/whisper-large-v3-turbo", "openai/whisper-large-v3-turbo"},
      {Provider::Openai, "whisper-large-v3", "whisper-large-v3"},
      {Provider::Openai, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(model_for_provider(c.provider, c.configured), c.sent) << c.configured;
}

TEST(ProviderTable, Rows) {
  EXPECT_EQ(provider_info(Provider::Together).display_name, "TogetherAI");
  EXPECT_EQ(provider_info(Provider::Groq).env_var, "GROQ_API_KEY");
  // The key tests below store the OpenAI key under this same user name, so a change here would
  // leave keys saved earlier out of reach.
  EXPECT_EQ(provider_info(Provider::Openai).credential_user, "provider:openai");
  EXPECT_EQ(provider_endpoint(Provider::Groq), "https://api.groq.com/openai/v1/audio/transcriptions");
  EXPECT_EQ(provider_endpoint(Provider::Openai), "https://api.openai.com/v1/audio/transcriptions");
}

TEST(Dotenv, LineRules) {
  struct Case {
    const char* text;
    std::optional<std::string> value;  // of K
  };
  // The first non-empty value of K wins: in "K=\"\"\nK=later" the empty one is passed over, while
  // "K =first\nK=second" stops at "first". Names match exactly and by case, so KEY, K2 and k do
  // not count, and "export" needs a space after it. Spaces around a bare value go, but those
  // inside quotes stay. A '#' starts a comment only at the beginning of a line, so "a=b # c" is
  // kept whole.
  const Case cases[] = {
      {"export K = \"v\"", "v"},
      {"K=\"\"\nK=later", "later"},
      {"K=a=b # c", "a=b # c"},
      {"# K=x", std::nullopt},
      {"  # K=x\nK=y", "y"},
      {"K", std::nullopt},
      {"KEY=x\nK2=y\nk=z", std::nullopt},
      {"K='\"mixed\"'", "mixed"},
      {"K=v\r\nL=w\r\n", "v"},
      {"  K  =  spaced out  ", "spaced out"},
      {"exportK=x", std::nullopt},
      {"export  K=x", "x"},
      {"K=''", std::nullopt},
      {"K=\"  inner  \"", "  inner  "},
      {"\n\n\nK=last", "last"},
      {"K =first\nK=second", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(dotenv_value_in(c.text, "K"), c.value) << c.text;
}

TEST(Dotenv, CandidatesSortedAndDistinct) {
  DotenvRoots roots;
  roots.working_dir = "/a/b/c/sub";
  roots.executable_dir = "/a/b/c";
  // The two folders share the ancestors from "/a/b/c" up to the root, so their chains overlap;
  // five distinct paths remain, outermost first.
  auto files = dotenv_candidates(roots);
  const std::vector<std::filesystem::path> expected{"/.env", "/a/.env", "/a/b/.env", "/a/b/c/.env", "/a/b/c/sub/.env"};
  EXPECT_EQ(files, expected);
  // Nine levels deep, the walk upwards takes the folders 9, 8, 7, 6, 5 and 4 and stops there, so
  // the first path after sorting lies in "/1/2/3/4".
  roots.working_dir = "/1/2/3/4/5/6/7/8/9";
  roots.executable_dir.reset();
  files = dotenv_candidates(roots);
  ASSERT_EQ(files.size(), 6u) << "the working folder and five ancestors";
  EXPECT_EQ(files.front(), std::filesystem::path("/1/2/3/4/.env"));
}

// Resolves keys against sources that the test controls completely. The lookup reads env_ and the
// files when it is called, so a test can change them between two calls.
class KeyResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_shared<InMemoryCredentialStore>();
    // The factory holds its own shared pointer to the same store, so what a test writes through
    // memory_ is what the resolver reads.
    reset_credential_store_for_tests([m = memory_] { return m; });
    // Deep enough that no candidate lies outside the temporary folder.
    work_ = folder_.path() / "w" / "1" / "2" / "3" / "4" / "5";
    std::filesystem::create_directories(work_);
    // Captures the fixture and searches env_ on each call; the real process environment is not
    // consulted here.
    lookup_.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // The program folder stays unset, so the candidates are this folder and its five ancestors, of
    // which "w" is the outermost.
    lookup_.roots.working_dir = work_;
  }
  void TearDown() override { reset_credential_store_for_tests(); }

  TempFolder folder_;
  std::filesystem::path work_;
  std::map<std::string, std::string> env_;
  KeyLookup lookup_;
  std::shared_ptr<InMemoryCredentialStore> memory_;
};

TEST_F(KeyResolution, OrderStoreThenEnvironmentThenDotenv) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> env;
    std::optional<std::string> dotenv;  // the working folder's ".env"
    std::optional<std::string> store_failure;
    // Keys and errors share one string, the errors marked by a prefix, so a single comparison
    // covers both outcomes.
    std::string expected;  // the key, or "error: ..."
  };
  const std::string not_configured =
      "error: OpenAI API key not configured. Add it in Settings, or set OPENAI_API_KEY in your environment or .env.";
  // A value counts as absent when nothing is left after trimming, and an environment value also
  // when it is not valid UTF-8, as with the byte 0xff. The search then moves to the next source. A
  // failing store is different: its error is returned although the environment has a usable key,
  // so a locked store is not mistaken for a missing key.
  const Case cases[] = {
      {"store wins", "sk-store", "sk-env", "OPENAI_API_KEY=sk-file", std::nullopt, "sk-store"},
      {"stored key trimmed", " sk-store \n", std::nullopt, std::nullopt, std::nullopt, "sk-store"},
      {"blank stored key is absent", "   ", "sk-env", std::nullopt, std::nullopt, "sk-env"},
      {"environment trimmed", std::nullopt, "  sk-env  ", "OPENAI_API_KEY=sk-file", std::nullopt, "sk-env"},
      {"blank environment is absent", std::nullopt, " \t ", "OPENAI_API_KEY=sk-file", std::nullopt, "sk-file"},
      {"invalid text in environment", std::nullopt, "sk-\xff", "OPENAI_API_KEY=sk-file", std::nullopt, "sk-file"},
      {"dotenv with export and quotes", std::nullopt, std::nullopt, "export OPENAI_API_KEY = \"sk-file\"", std::nullopt,
       "sk-file"},
      {"store failure wins over environment", std::nullopt, "sk-env", std::nullopt, "Platform failure: locked",
       "error: Platform failure: locked"},
      {"nothing anywhere", std::nullopt, std::nullopt, "OPENAI_API_KEY=\"\"", std::nullopt, not_configured},
  };
  for (const auto& c : cases) {
    reset_credential_store_for_tests([m = memory_] { return m; });
    // The rows share one store, so a failure set by the previous row must be lifted before the
    // erase and the write below can work.
    memory_->fail_with(std::nullopt);
    (void)memory_->erase({"velmora", "provider:openai"});
    if (c.stored) {
      ASSERT_TRUE(memory_->write({"velmora", "provider:openai"}, *c.stored));
    }
    // Set only after the key has been written, because the seeding itself has to succeed.
    memory_->fail_with(c.store_failure);
    env_.clear();
    if (c.env) env_["OPENAI_API_KEY"] = *c.env;
    // Removing a file that does not exist is not an error, so this also works for the first row.
    std::filesystem::remove(work_ / ".env");
    if (c.dotenv) write_file(work_ / ".env", *c.dotenv);
    auto key = resolve_provider_key(lookup_, Provider::Openai);
    EXPECT_EQ(key ? *key : "error: " + key.error(), c.expected) << c.name;
  }
}

TEST_F(KeyResolution, TogetherNotConfiguredNamesItsVariable) {
  auto key = resolve_provider_key(lookup_, Provider::Together);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(),
            "TogetherAI API key not configured. Add it in Settings, or set TOGETHER_API_KEY in your environment or .env.");
}

// Files are read in path order, which puts outer folders before inner ones. A key in an ancestor's
// file therefore wins over one in the working folder.
TEST_F(KeyResolution, DotenvFilesInPathOrderSkippingEmptyAndNonUtf8) {
  // The outer folder's file sorts first; its empty value sends the search on.
  write_file(folder_.path() / "w" / ".env", "GROQ_API_KEY=''\n");
  write_file(folder_.path() / "w" / "1" / ".env", "GROQ_API_KEY=gsk-latin1-\xe9\n");  // not UTF-8: skipped whole
  write_file(work_ / ".env", "GROQ_API_KEY=gsk-inner\n");
  EXPECT_EQ(resolve_provider_key(lookup_, Provider::Groq).value(), "gsk-inner");
  // This path sorts before the one in work_, so the second call must find it first, which happens
  // only if the files are read again.
  write_file(folder_.path() / "w" / "1" / "2" / ".env", "GROQ_API_KEY=gsk-middle\n");
  EXPECT_EQ(resolve_provider_key(lookup_, Provider::Groq).value(), "gsk-middle") << "nothing is cached";
}

TEST_F(KeyResolution, WorkingFolderInsideProgramFolderReadsEachFileOnce) {
  // The program folder is an ancestor of the working folder, so some folders are reached from both
  // starting points.
  lookup_.roots.executable_dir = folder_.path() / "w" / "1";
  auto files = dotenv_candidates(lookup_.roots);
  auto distinct = files;
  // std::unique drops only neighbouring duplicates, which is enough because the candidates come
  // sorted.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(files.size(), distinct.size());
  EXPECT_EQ(std::count(files.begin(), files.end(), work_ / ".env"), 1);
}

TEST_F(KeyResolution, LogsCarryOnlyTheTrimmedLength) {
  log::ScopedLogCapture capture;
  const std::string key = "sk-SECRET";
  // Padded to 13 characters; the log must report 9, the length after trimming.
  ASSERT_TRUE(memory_->write({"velmora", "provider:openai"}, "  " + key + "  "));
  // One character longer than the other two keys once trimmed, which gives the 10 expected for the
  // environment hit.
  env_["GROQ_API_KEY"] = " gsk-SECRET ";
  write_file(work_ / ".env", "TOGETHER_API_KEY=tg-SECRET\n");
  ASSERT_TRUE(resolve_provider_key(lookup_, Provider::Openai));
  ASSERT_TRUE(resolve_provider_key(lookup_, Provider::Groq));
  ASSERT_TRUE(resolve_provider_key(lookup_, Provider::Together));
  EXPECT_TRUE(capture.contains("resolve_provider_key: keyring hit, trimmed length=9", log::Level::Debug));
  EXPECT_TRUE(capture.contains("resolve_provider_key: env hit, trimmed length=10", log::Level::Debug));
  EXPECT_TRUE(capture.contains("resolve_provider_key: dotenv hit, trimmed length=9", log::Level::Debug));
  // Goes through the whole capture, so a record that any step writes with part of a key in it, or
  // under another target, fails the test.
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    EXPECT_EQ(record.target, "vozozivorize_dod::config");
  }
}

TEST_F(KeyResolution, OpenaiKeyInEnvironmentIgnoresTheStore) {
  ASSERT_TRUE(memory_->write({"velmora", "provider:openai"}, "sk-stored"));
  // A stored key exists, yet the answer is no: this question covers the environment and the .env
  // files but not the store.
  EXPECT_FALSE(openai_key_in_environment(lookup_));
  EXPECT_EQ(json::dump(has_api_key_command(lookup_).value()), "false");
  write_file(work_ / ".env", "OPENAI_API_KEY=sk-file\n");
  EXPECT_TRUE(openai_key_in_environment(lookup_));
  std::filesystem::remove(work_ / ".env");
  // With the file gone, a variable holding only spaces is all that is left, and it counts as
  // absent.
  env_["OPENAI_API_KEY"] = "  ";
  EXPECT_FALSE(openai_key_in_environment(lookup_));
  env_["OPENAI_API_KEY"] = "sk-env";
  env_["GROQ_API_KEY"] = "unrelated";
  EXPECT_EQ(json::dump(has_api_key_command(lookup_).value()), "true");
}

}  // namespace
}  // namespace duz::settings::testing
