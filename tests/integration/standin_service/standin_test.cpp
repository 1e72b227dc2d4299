// The stand-in recognises spoken grammar sentences exactly and nothing else, and answers the
// routes in the forms the program's transcription code parses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "standin_service/standin.hpp"
#include "transcribe_cli/cli.hpp"

namespace duz::tools::standin {
namespace {

namespace fs = std::filesystem;

// These serve both as grammar input and as the expected transcripts, compared character by
// character, so they stay in the form jsgf_grammar writes: lower-case words with single spaces and
// no punctuation.
const std::vector<std::string> kSentences = {"please send the report to the team",
                                             "schedule the meeting for tomorrow morning"};

// The folder name carries the process id, so test programs running at the same time do not share
// files. Within one process the name is the same each time, so only one Scratch may be alive: the
// destructor deletes the whole folder.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("duz-standin-test-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
  fs::path grammar() const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a Recognizer gets its path.
    auto path = dir / "sentences.gram";
    std::ofstream(path) << jsgf_grammar(kSentences);
    return path;
  }
  // espeak-ng speech resampled to what the program uploads; `sox_effect` alters it.
  fs::path speak(const std::string& text, const std::string& name, const std::string& sox_effect = "") const {
    // `name` keeps the results of several calls apart in the folder, and the recognizer test later
    // reads "clean.wav" again by that name.
    auto raw = dir / (name + ".raw.wav"), out = dir / (name + ".wav");
    // The && makes the exit status cover both programs, as sox runs only after espeak-ng has
    // succeeded. The text sits in single quotes for the shell, so it must not contain one itself.
    const std::string command = "espeak-ng -w '" + raw.string() + "' '" + text + "' && sox '" + raw.string() +
                                "' -r 16000 -c 1 -b 16 '" + out.string() + "' " + sox_effect;
    // An ASSERT would not compile here, because a fatal assertion needs a function returning void.
    // A missing program therefore shows up as a failure with its command, and the caller goes on
    // with a path that may not exist.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Three outcomes are told apart: a sentence, a successful result holding no words, and an error
// for input that is not in the expected audio format.
TEST(StandinRecognizer, HearsTheGrammarSentenceExactlyAndNothingInDamagedSpeech) {
  Scratch scratch;
  Recognizer recognizer(scratch.grammar().string());
  auto clean = recognizer.recognize(read_file(scratch.speak(kSentences[1], "clean")));
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(*clean, kSentences[1]);

  // The tempo effect shortens the speech by a factor of 2.5 but leaves a well-formed file, so the
  // outcome is an empty transcript and not an error.
  auto fast = recognizer.recognize(read_file(scratch.speak(kSentences[1], "fast", "tempo 2.5")));
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(*fast, "");

  std::string stereo = read_file(scratch.dir / "clean.wav");
  // In a plain WAV header this is the low byte of the count: 12 bytes of RIFF header, 8 of chunk
  // header and 2 of format tag come before it. The samples stay as they were, so the refusal can
  // only come from the header.
  stereo[22] = 2;  // the format chunk's channel count
  EXPECT_FALSE(recognizer.recognize(stereo));
  EXPECT_FALSE(recognizer.recognize("RIFF not really a wave file"));
}

// Capitals, the comma, the exclamation mark and the doubled space disappear, while the apostrophe
// stays because it belongs to the word.
TEST(StandinRecognizer, GrammarTakesLowerCaseWordsOfEachSentence) {
  EXPECT_EQ(jsgf_grammar({"Hello, World!", "it's  done"}),
            "#JSGF V1.0;\ngrammar sentences;\npublic <sentence> = ( hello world ) | ( it's done );\n");
}

TEST(StandinFailures, ParsesEveryScriptedFailure) {
  auto status = parse_failure("managed:status=503");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, Failure::Kind::Status);
  EXPECT_EQ(status->value, 503);
  // Only a trailing "!" sets `always`, as the next failure shows.
  EXPECT_FALSE(status->always);
  auto limit = parse_failure("managed:limit!");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->kind, Failure::Kind::LimitReached);
  EXPECT_TRUE(limit->always);
  EXPECT_EQ(parse_failure("provider:delay=250")->value, 250);
  EXPECT_EQ(parse_failure("any:drop")->kind, Failure::Kind::Drop);
  // In order: no failure after the route, an unknown route, a missing number, a number with a
  // letter after it, and both an unknown route and an unknown failure.
  for (const char* bad : {"managed", "elsewhere:drop", "managed:status=", "managed:status=5x", "me:sometimes"}) {
    EXPECT_FALSE(parse_failure(bad)) << bad;
  }
}

// The routes through the program's own transcription code, under their real host names.
class StandinRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.grammar_file = scratch_.grammar().string();
    options_.account_port = 0;
    // The managed route test counts on this value: one upload left after the first, none after the
    // second, and a refusal for the third.
    options_.quota_limit = 2;
    service_ = std::make_unique<StandinService>(options_, log_);
    // The value comes from the running service, so the service is built first, and both variables
    // must be set before the first transcribe call.
    setenv("DUZIVUROVERI_TEST_CONNECT_TO", service_->connect_to().c_str(), 1);
    setenv("DUZIVUROVERI_TEST_CA_FILE", StandinService::ca_file().c_str(), 1);
    speech_ = scratch_.speak(kSentences[0], "speech").string();
  }
  void TearDown() override {
    // The variables belong to the whole process and would otherwise reach tests that run later.
    unsetenv("DUZIVUROVERI_TEST_CONNECT_TO");
    unsetenv("DUZIVUROVERI_TEST_CA_FILE");
  }

  // Exit status, standard output and standard error of one transcribe_cli run.
  std::tuple<int, std::string, std::string> transcribe(std::vector<std::string> args, std::string secret) {
    args.push_back(speech_);
    std::ostringstream out, err;
    // The route is read by position, so callers must pass "--route" and its value first.
    const bool managed = args[1] == "managed";
    int status = run_transcribe_cli(
        args,
        [&](const std::string& name) -> std::optional<std::string> {
          // Only the variable of the chosen route has a value. Code that asked for the other
          // route's secret would find none and the run would not succeed.
          if (name == (managed ? "DUZ_TOKEN" : "DUZ_KEY")) return secret;
          return std::nullopt;
        },
        out, err);
    return {status, out.str(), err.str()};
  }

  // The service stops before its log is copied, so no transcribe call can succeed after this one.
  std::string log_text() {
    service_->stop();
    return log_.str();
  }

  // Members are destroyed in reverse order: the service goes before the stream it logs to and
  // before the folder that holds its grammar file.
  Scratch scratch_;
  StandinOptions options_;
  std::ostringstream log_;
  std::unique_ptr<StandinService> service_;
  std::string speech_;
};

TEST_F(StandinRoutes, ProvidersAndManagedRouteAnswerTheRecognisedSentence) {
  const std::string key = "sk-standin-test-key-123456";
  for (const char* base : {"https://api.openai.com", "https://api.together.xyz", "https://api.groq.com/openai"}) {
    auto [status, out, err] = transcribe({"--route", "provider", "--base", base, "--model", "whisper-1"}, key);
    ASSERT_EQ(status, 0) << base << ": " << err;
    EXPECT_EQ(nlohmann::json::parse(out)["text"], kSentences[0]) << out;
  }
  const std::string token = service_->issue_token();
  auto [status, out, err] = transcribe({"--route", "managed", "--base", "https://api.velmora.app"}, token);
  ASSERT_EQ(status, 0) << err;
  auto result = nlohmann::json::parse(out);
  EXPECT_EQ(result["text"], kSentences[0]) << out;
  // The quota of two less this upload leaves one, which also shows that the three provider uploads
  // above did not draw on it.
  EXPECT_NE(out.find("\"remaining\":1"), std::string::npos) << out;

  // The quota of two runs out: the second upload is the last one served.
  EXPECT_EQ(std::get<0>(transcribe({"--route", "managed", "--base", "https://api.velmora.app"}, token)), 0);
  EXPECT_EQ(std::get<0>(transcribe({"--route", "managed", "--base", "https://api.velmora.app"}, token)), 1);
  // A token the service never issued is refused.
  EXPECT_EQ(std::get<0>(transcribe({"--route", "managed", "--base", "https://api.velmora.app"}, "forged")), 1);

  const std::string log = log_text();
  std::size_t lines = 0;
  // speech_ serves as the line buffer here and loses the path of the recording, so no upload may
  // follow in this test.
  for (std::istringstream in(log); std::getline(in, speech_);) {
    auto line = nlohmann::json::parse(speech_);
    EXPECT_EQ(line["listener"], "tls");
    // rfind with position 0 matches only at the start, so this checks the prefix.
    EXPECT_EQ(line["headers"]["Authorization"].get<std::string>().rfind("sha256:", 0), 0u);
    ++lines;
  }
  // Three provider uploads and four managed ones: refused requests are logged as well.
  EXPECT_EQ(lines, 7u);
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  // The fingerprint covers the whole header value, including the word "Bearer" and the space.
  EXPECT_NE(log.find(fingerprint("Bearer " + token)), std::string::npos);
}

TEST_F(StandinRoutes, ScriptedFailuresAnswerOnceOrForEver) {
  const std::string token = service_->issue_token();
  // Without "!" a failure is used up by the first request it matches: the first managed run fails
  // and the second succeeds. The provider failure stays waiting through both, as it applies to its
  // own route only.
  service_->add_failure(*parse_failure("managed:status=503"));
  service_->add_failure(*parse_failure("provider:drop"));
  auto [status, out, err] = transcribe({"--route", "managed", "--base", "https://api.velmora.app"}, token);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(std::get<0>(transcribe({"--route", "managed", "--base", "https://api.velmora.app"}, token)), 0);
  EXPECT_EQ(std::get<0>(transcribe({"--route", "provider", "--base", "https://api.openai.com", "--model", "m"}, "k")), 1);
  service_->add_failure(*parse_failure("managed:limit!"));
  // The second pass shows that a failure marked "!" is not used up by the first.
  for (int i = 0; i < 2; ++i) {
    auto [limited, o, e] = transcribe({"--route", "managed", "--base", "https://api.velmora.app"}, token);
    EXPECT_EQ(limited, 1);
    EXPECT_FALSE(e.empty());
  }
}

}  // namespace
}  // namespace duz::tools::standin
