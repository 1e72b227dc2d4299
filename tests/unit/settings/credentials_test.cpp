/*
 * Runs the key and token commands against an in-memory store, then checks both the answer each
 * gives and what the store holds afterwards. The fixture swaps the process-wide store before each
 * test and resets it after, so commands find the test's store without being passed it. Validation,
 * window checks and store failures all come back as error text, which the tests compare word for
 * word. The last test works without the fixture because it installs a factory of its own to count
 * how often the store is built.
 */
#include "settings/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace duz::settings {
namespace {

using json::Json;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_shared<InMemoryCredentialStore>();
    // The factory captures a copy of the shared pointer and returns that same object, so peek,
    // write and fail_with on memory_ act on the very store the commands use.
    reset_credential_store_for_tests([m = memory_] { return m; });
  }
  void TearDown() override { reset_credential_store_for_tests(); }
  std::shared_ptr<InMemoryCredentialStore> memory_;
};

// Folds success and failure into one string so a table can hold either. A JSON string keeps its
// quotes, so the token " tok " shows as "\" tok \"" and stored text can't be mistaken for the
// "error: " prefix.
std::string answer_text(const tl::expected<Json, std::string>& answer) {
  return answer ? json::dump(*answer) : "error: " + answer.error();
}

TEST_F(CredentialsTest, ProviderKeyCommands) {
  const std::string d = "dashboard";
  struct Case {
    const char* name;
    // Deferred, so building the table touches no store. The calls happen in the loop, in row
    // order, and later rows rely on it: "has after set" needs the set before it.
    std::function<tl::expected<Json, std::string>()> run;
    std::string answer;
  };
  // The provider is checked first, by exact name: "OpenAI" with an empty key reports the provider,
  // not the key. Keys are trimmed before their characters are checked, so line breaks around
  // "sk-groq" pass while the same kind of character inside a key is refused.
  const Case cases[] = {
      {"unknown provider comes before the key", [&] { return provider_key_set_command(d, "OpenAI", ""); },
       "error: Unknown provider: OpenAI"},
      {"provider is not trimmed", [&] { return provider_key_has_command(d, " groq"); }, "error: Unknown provider:  groq"},
      {"clear unknown", [&] { return provider_key_clear_command(d, "azure"); }, "error: Unknown provider: azure"},
      {"blank key", [&] { return provider_key_set_command(d, "openai", "   "); }, "error: Invalid API key."},
      {"empty key", [&] { return provider_key_set_command(d, "openai", ""); }, "error: Invalid API key."},
      {"4097 bytes", [&] { return provider_key_set_command(d, "openai", std::string(4097, 'k')); },
       "error: Invalid API key."},
      {"control character inside", [&] { return provider_key_set_command(d, "openai", "sk-a\r\nX-Evil: 1"); },
       "error: Invalid API key."},
      {"DEL inside", [&] { return provider_key_set_command(d, "openai", "sk-\x7f"); }, "error: Invalid API key."},
      {"nothing stored", [&] { return provider_key_has_command(d, "groq"); }, "false"},
      {"clear with nothing stored", [&] { return provider_key_clear_command(d, "groq"); }, "null"},
      {"set padded key", [&] { return provider_key_set_command(d, "groq", " \n sk-groq \t\n"); }, "null"},
      {"has after set", [&] { return provider_key_has_command(d, "groq"); }, "true"},
      {"other provider still empty", [&] { return provider_key_has_command(d, "together"); }, "false"},
      {"clear", [&] { return provider_key_clear_command(d, "groq"); }, "null"},
      {"has after clear", [&] { return provider_key_has_command(d, "groq"); }, "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(c.run()), c.answer) << c.name;
  ASSERT_TRUE(provider_key_set_command(d, "openai", "sk-one"));
  ASSERT_TRUE(provider_key_set_command(d, "openai", "sk-two"));
  EXPECT_EQ(memory_->peek("provider:openai"), "sk-two") << "a new key replaces the old one";
  EXPECT_EQ(read_provider_key(Provider::Openai).value(), "sk-two");
}

TEST_F(CredentialsTest, KeyLengthLimits) {
  // 1280 ASCII characters make 1280 UTF-16 units, or 2560 bytes, exactly the most that fits.
  EXPECT_TRUE(provider_key_set_command("dashboard", "openai", std::string(1280, 'k')));
  EXPECT_EQ(memory_->peek("provider:openai")->size(), 1280u);
  // 4096 bytes passes our check, but a credential holds 1280 UTF-16 units at most.
  auto too_long = provider_key_set_command("dashboard", "openai", "  " + std::string(4096, 'k') + "  ");
  // The padded key has 4100 bytes, yet the error is the store's and not "Invalid API key.", so the
  // command's own limit of 4096 counts the trimmed key.
  EXPECT_EQ(answer_text(too_long),
            "error: Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars");
  EXPECT_EQ(memory_->peek("provider:openai")->size(), 1280u) << "a refused write keeps the old key";
  // 1024 four-byte characters: 4096 bytes, 2048 UTF-16 units.
  std::string emoji;
  // These four bytes are one character beyond the 16-bit range, which UTF-16 stores as two units.
  // A limit that counted characters would let 1024 of them through.
  for (int i = 0; i < 1024; ++i) emoji += "\xF0\x9F\x94\x91";
  EXPECT_NE(answer_text(provider_key_set_command("dashboard", "groq", emoji)).find("platform limit"), std::string::npos);
}

TEST_F(CredentialsTest, BlankStoredKeyIsNotPresent) {
  // Written straight to the store because the set command refuses a blank key. The presence check
  // counts it as absent, while a plain read returns it unchanged.
  memory_->write({"velmora", "provider:together"}, "   ");
  EXPECT_EQ(provider_key_present("together").value(), false);
  EXPECT_EQ(read_provider_key(Provider::Together).value(), "   ");
}

TEST_F(CredentialsTest, TokenCommands) {
  const std::string d = "dashboard";
  EXPECT_EQ(answer_text(auth_get_token_command(d)), "null");
  EXPECT_EQ(answer_text(auth_clear_token_command(d)), "null");
  // Unlike a provider key, a token is stored with its padding intact.
  EXPECT_EQ(answer_text(auth_set_token_command(d, " tok ")), "null");
  EXPECT_EQ(memory_->peek("velmora-voice-desktop-token"), " tok ");
  EXPECT_EQ(answer_text(auth_get_token_command(d)), "\" tok \"");
  EXPECT_EQ(read_account_token().value(), " tok ");

  struct Refused {
    const char* name;
    std::string token;
  };
  // Nothing is trimmed before these checks: 4000 + 3 + 94 = 4097 bytes is too long although only
  // "tok" would remain, and a trailing line break is refused too. The NUL row passes its length,
  // 4, because a string built from the bare literal would end at "to".
  const Refused refused[] = {
      {"empty", ""},
      {"white space only", " \t\n\u00a0"},
      {"4097 bytes with a short trimmed form", std::string(4000, ' ') + "tok" + std::string(94, ' ')},
      {"line break inside", "tok\nen"},
      {"trailing line break", "token\n"},
      {"NUL", std::string("to\0k", 4)},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(answer_text(auth_set_token_command(d, r.token)), "error: Invalid auth token.") << r.name;
  }
  EXPECT_EQ(memory_->peek("velmora-voice-desktop-token"), " tok ") << "refusals never replace the token";
  EXPECT_EQ(answer_text(auth_clear_token_command(d)), "null");
  EXPECT_EQ(answer_text(auth_get_token_command(d)), "null");
}

TEST_F(CredentialsTest, OnlyTheDashboardReachesTheSecrets) {
  ASSERT_TRUE(auth_set_token_command("dashboard", "secret-token"));
  ASSERT_TRUE(provider_key_set_command("dashboard", "openai", "sk-1"));
  // The window name must match exactly, so a different case or a trailing space is refused as
  // well.
  for (const char* window : {"main", "harness", "Dashboard", "dashboard ", ""}) {
    EXPECT_EQ(answer_text(auth_get_token_command(window)), "error: auth_get_token is dashboard-only") << window;
    EXPECT_EQ(answer_text(auth_set_token_command(window, "x")), "error: auth_set_token is dashboard-only");
    EXPECT_EQ(answer_text(auth_clear_token_command(window)), "error: auth_clear_token is dashboard-only");
    // Both arguments are invalid here, yet the answer is about the window: that check comes before
    // the others and reveals nothing about the arguments.
    EXPECT_EQ(answer_text(provider_key_set_command(window, "nope", "")), "error: provider_key_set is dashboard-only");
    EXPECT_EQ(answer_text(provider_key_has_command(window, "openai")), "error: provider_key_has is dashboard-only");
    EXPECT_EQ(answer_text(provider_key_clear_command(window, "openai")), "error: provider_key_clear is dashboard-only");
  }
  EXPECT_EQ(memory_->peek("velmora-voice-desktop-token"), "secret-token");
  EXPECT_EQ(memory_->peek("provider:openai"), "sk-1");
}

TEST_F(CredentialsTest, StoreFailuresReachTheCallerUnchanged) {
  ASSERT_TRUE(auth_set_token_command("dashboard", "kept"));
  const std::string failure = "Couldn't access platform storage: no secrets service";
  // From here on the store's reads, writes and deletions all fail with this text, until the
  // failure is lifted with nullopt.
  memory_->fail_with(failure);
  EXPECT_EQ(answer_text(auth_get_token_command("dashboard")), "error: " + failure);
  EXPECT_EQ(answer_text(auth_set_token_command("dashboard", "new")), "error: " + failure);
  EXPECT_EQ(answer_text(auth_clear_token_command("dashboard")), "error: " + failure);
  EXPECT_EQ(answer_text(provider_key_has_command("dashboard", "openai")), "error: " + failure);
  EXPECT_EQ(answer_text(provider_key_set_command("dashboard", "openai", "sk")), "error: " + failure);
  EXPECT_EQ(answer_text(provider_key_clear_command("dashboard", "openai")), "error: " + failure);
  EXPECT_EQ(read_account_token().error(), failure);
  memory_->fail_with(std::nullopt);
  // Still the first token, so neither the failed set nor the failed clear changed it.
  EXPECT_EQ(read_account_token().value(), "kept");
}

TEST_F(CredentialsTest, EntriesAndTheirNames) {
  // The target name is the user, a dot, then the service. Credentials are looked up by these
  // names, so changing one would leave entries saved under the old name unfound.
  EXPECT_EQ(account_token_entry()->target_name(), "velmora-voice-desktop-token.velmora");
  EXPECT_EQ(provider_key_entry(Provider::Openai)->user, "provider:openai");
  EXPECT_EQ(provider_key_entry(Provider::Groq)->user, "provider:groq");
  EXPECT_EQ(provider_key_entry(Provider::Together)->target_name(), "provider:together.velmora");
  EXPECT_EQ(provider_key_entry(Provider::Together)->service, "velmora");
}

TEST(CredentialStoreInstall, ConcurrentFirstAccessInstallsOnce) {
  std::atomic<int> built{0};
  reset_credential_store_for_tests([&] {
    ++built;
    // Yielding in the middle of the build gives other threads a chance to ask for the store before
    // it exists.
    std::this_thread::yield();
    return std::make_shared<InMemoryCredentialStore>();
  });
  // Holds the threads back until all eight have been started, so that their first calls overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes only its own element and the vector is read
  // after the joins, so no lock is needed.
  std::vector<std::shared_ptr<CredentialBackend>> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = default_credential_store();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(credential_store_installations_for_tests(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // The factory refers to the local counter, so it must be dropped before this function returns.
  reset_credential_store_for_tests();
}

}  // namespace
}  // namespace duz::settings
