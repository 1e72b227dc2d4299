/*
 * Runs the command-line transcriber in-process against fake HTTP peers on both routes and checks
 * exit codes, standard output and error text. The fixture writes a short WAV before each test, and
 * run() hands the tool its arguments, an environment backed by a map, and two string streams.
 * Entries put into env stay for later calls in the same test, while the streams start empty on
 * each call. The last test needs no server: it passes samples through the encoder and back through
 * the tool's WAV reader.
 */
#include "transcribe_cli/cli.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "fakes/peers/managed_service.hpp"
#include "fakes/peers/providers.hpp"
#include "support.hpp"

using duz::fakes::FakeManagedService;
using duz::fakes::FakeProvider;
using duz::fakes::Reply;
using duz::transcription::test::SharedClientTest;

namespace {

class TranscribeCli : public SharedClientTest {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running side by side from overwriting each other's file.
    wav_path = (std::filesystem::temp_directory_path() / ("duz_cli_" + std::to_string(::getpid()) + ".wav")).string();
    auto wav = duz::audio::encode_wav(duz::transcription::test::utterance(0.25));
    ASSERT_TRUE(wav);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // test opens the path.
    std::ofstream(wav_path, std::ios::binary).write(reinterpret_cast<const char*>(wav->data()),
                                                     static_cast<std::streamsize>(wav->size()));
  }
  void TearDown() override {
    // If encoding failed in SetUp there is no file, and remove() then just returns false.
    std::filesystem::remove(wav_path);
    SharedClientTest::TearDown();
  }
  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    // A name missing from env gives nullopt, so variables set on the developer's machine cannot
    // reach the tool through this lookup.
    auto lookup = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return duz::tools::run_transcribe_cli(args, lookup, out, err);
  }

  std::string wav_path;
  std::map<std::string, std::string> env;
  std::ostringstream out;
  std::ostringstream err;
};

}  // namespace

TEST_F(TranscribeCli, ManagedRoutePrintsTheResultAsJson) {
  FakeManagedService service;
  ASSERT_EQ(run({"--route", "managed", "--base", service.base_url(), "--token", "tok", "--language", "pt", "--prewarm",
                 wav_path}),
            0)
      << err.str();
  EXPECT_EQ(out.str(),
            "{\"text\":\"olá\",\"segments\":[],\"quota\":{\"used\":3,\"limit\":100,\"remaining\":97,\"resetsAt\":"
            "\"2030-01-06T00:00:00Z\"}}\n");
  auto requests = service.peer().requests();
  ASSERT_EQ(requests.size(), 2u);  // the warm-up, then the upload on the same connection
  EXPECT_EQ(service.peer().accepted_connections(), 1u);
  EXPECT_EQ(requests[1].header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(requests[1].part_names(), (std::vector<std::string>{"audio", "language"}));

  // No --token is passed in the next run, so the bearer value has to come from DUZ_TOKEN.
  service.queue_transcribe(Reply::json(402, duz::fakes::quota_envelope_body({100, 100, 0, "2030-01-06"})));
  env["DUZ_TOKEN"] = "from-env";
  EXPECT_EQ(run({"--route", "managed", "--base", service.base_url(), wav_path}), 1);
  EXPECT_EQ(err.str(), "limit reached: {\"used\":100,\"limit\":100,\"remaining\":0,\"resetsAt\":\"2030-01-06\"}\n");
  EXPECT_EQ(service.peer().requests().back().header("Authorization").value_or(""), "Bearer from-env");
}

TEST_F(TranscribeCli, ProviderRouteTakesTheKeyFromTheEnvironment) {
  FakeProvider provider;
  provider.expect_key("sk-env-key");
  env["DUZ_KEY"] = "sk-env-key";
  ASSERT_EQ(run({"--route", "provider", "--base", provider.base_url(), "--model", "whisper-1", wav_path}), 0) << err.str();
  // rfind(prefix, 0) can match at index 0 only, which makes it a starts-with test.
  EXPECT_EQ(out.str().rfind("{\"text\":\"hello\",\"segments\":[{", 0), 0u) << out.str();

  env["DUZ_KEY"] = "sk-wrong";
  EXPECT_EQ(run({"--route", "provider", "--base", provider.base_url(), "--model", "whisper-1", wav_path}), 1);
  EXPECT_EQ(err.str(), "Transcription API error (401 Unauthorized): Incorrect API key provided: [REDACTED]\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(TranscribeCli, RefusesWhatItCannotSend) {
  EXPECT_EQ(run({"--route", "managed", "--base", "https://x.example", wav_path}), 1);
  EXPECT_NE(err.str().find("needs --token or DUZ_TOKEN"), std::string::npos);
  EXPECT_EQ(run({"--route", "provider", "--base", "https://x.example", "--key", "k", wav_path}), 1);
  EXPECT_NE(err.str().find("--model is required"), std::string::npos);
  EXPECT_EQ(run({"--route", "sideways", "--base", "https://x.example", wav_path}), 1);
  EXPECT_NE(err.str().find("usage: transcribe_cli"), std::string::npos);
  // A secret given in a form the tool does not take is not repeated back.
  EXPECT_EQ(run({"--route", "provider", "--base", "https://x.example", "--key=sk-secret-1", wav_path}), 1);
  EXPECT_NE(err.str().find("unknown option --key="), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("sk-secret-1"), std::string::npos) << err.str();
  // Every argument is valid here, which leaves the missing file as the one reason to fail.
  EXPECT_EQ(run({"--route", "managed", "--base", "https://x.example", "--token", "t", "/no/such.wav"}), 1);
  EXPECT_NE(err.str().find("cannot be opened"), std::string::npos);
}

TEST(WavFile, ReadsWhatTheEncoderWrites) {
  std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f};
  auto wav = duz::audio::encode_wav(samples);
  ASSERT_TRUE(wav);
  auto path = (std::filesystem::temp_directory_path() / ("duz_wav_" + std::to_string(::getpid()) + ".wav")).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
  auto read = duz::tools::read_wav_file(path);
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the file
  // behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), samples.size());
  // The tolerance is one step of a signed 16-bit sample, about 0.00003. At that depth 0.5 becomes
  // 16383.5, which no integer holds, so exact equality would be too strict.
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR((*read)[i], samples[i], 1.0 / 32767) << i;
}
