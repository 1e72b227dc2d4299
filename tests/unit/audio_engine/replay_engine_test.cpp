// The replay tool's --engine mode (the recording through the control loop, the capture engine
// and the analysis thread on the file-backed capture layer) against its offline mode on the
// same file: the same signals at the same frames, the same utterance.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio/wav.hpp"
#include "audio_test_support.hpp"
#include "util/json.hpp"

namespace duz::audio {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrameSlack = 2;         // segmenter frames
// A frame of 480 samples at 16 kHz lasts 30 ms, so two utterances may differ by 960 samples, or 60
// ms.
constexpr std::size_t kSampleSlack = 2 * 480;    // two frames of 16 kHz samples

struct ToolRun {
  // Stays at -1 when the tool could not be started, which fails the caller's check for 0.
  int status = -1;
  std::vector<json::Json> signals;
  std::size_t telemetry = 0;
  json::Json summary;
};

ToolRun run_tool(const std::string& args) {
  ToolRun run;
  const std::string command = std::string(DUZ_AUDIO_REPLAY_BIN) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string line;
  // The character is kept as an int so that EOF differs from every byte value. A line is parsed
  // when its newline arrives.
  for (int ch; (ch = std::fgetc(pipe)) != EOF;) {
    if (ch != '\n') {
      line.push_back(static_cast<char>(ch));
      continue;
    }
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed) << line;
    // The kind of a line is told by the key it contains; a later line with "utterance" replaces an
    // earlier summary.
    if (parsed && parsed->contains("signal")) run.signals.push_back(*parsed);
    if (parsed && parsed->contains("telemetry")) run.telemetry += 1;
    if (parsed && parsed->contains("utterance")) run.summary = *parsed;
    line.clear();
  }
  // This is the wait status and not the bare exit code; 0 means that the tool ended normally with
  // code 0.
  run.status = ::pclose(pipe);
  return run;
}

struct Case {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* end;
  bool padded;             // 3 s of quiet room noise after the speech, in stereo
  const char* ended_by;    // the engine run's summary
};

class ReplayEngine : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory,
    // which TearDown removes whole.
    dir_ = fs::temp_directory_path() / ("duz-replay-engine-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string input(bool padded) {
    const std::string fixture = std::string(DUZ_AUDIO_FIXTURES) + "/schedule-meeting.wav";
    if (!padded) return fixture;
    auto wav = testing::parse_wav(testing::read_file(fixture)).value();
    std::vector<float> mono = wav.samples;
    mono.resize(mono.size() + wav.rate * 3, 0.0f);
    const auto hiss = testing::noise(mono.size(), 0.00005f);
    std::vector<float> stereo;
    for (std::size_t i = 0; i < mono.size(); ++i) {
      // The noise goes into the two channels with opposite signs, so their average is the clean
      // signal again while each channel alone is never fully silent for long. A pause with noise
      // of 0.00004 gives 0.00004 on one side and -0.00004 on the other.
      stereo.push_back(mono[i] + hiss[i]);
      stereo.push_back(mono[i] - hiss[i]);
    }
    const auto bytes = encode_pcm16_wav(stereo, 2, wav.rate).value();
    const fs::path path = dir_ / "padded.wav";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }
  fs::path dir_;
};

TEST_P(ReplayEngine, FindsTheOfflineBoundariesAndUtterance) {
  const Case& c = GetParam();
  const std::string in = input(c.padded);
  const std::string out = (dir_ / "utterance.wav").string();
  const ToolRun offline = run_tool(std::string("--end ") + c.end + " " + in);
  const ToolRun engine = run_tool(std::string("--engine --end ") + c.end + " --out " + out + " " + in);
  ASSERT_EQ(offline.status, 0);
  ASSERT_EQ(engine.status, 0);

  ASSERT_FALSE(offline.signals.empty());
  EXPECT_EQ(offline.signals.front()["signal"], 1);
  // Must stop the test on a mismatch, because the loop below reads both lists with the same index.
  ASSERT_EQ(engine.signals.size(), offline.signals.size());
  for (std::size_t i = 0; i < offline.signals.size(); ++i) {
    EXPECT_EQ(engine.signals[i]["signal"], offline.signals[i]["signal"]) << i;
    const auto a = offline.signals[i]["frame"].get<std::uint64_t>();
    const auto b = engine.signals[i]["frame"].get<std::uint64_t>();
    // The frame numbers are unsigned, so the smaller is taken from the larger; a plain a - b would
    // wrap round to a huge value when the engine is later.
    EXPECT_LE(a > b ? a - b : b - a, kFrameSlack) << "signal " << i << ": offline frame " << a << ", engine " << b;
  }
  // Telemetry keeps its 50 ms cadence on the file's time line, up to the session's end.
  EXPECT_GT(engine.telemetry, offline.telemetry / 2);
  EXPECT_LE(engine.telemetry, offline.telemetry + 1);

  ASSERT_TRUE(offline.summary["utterance"].is_object());
  ASSERT_TRUE(engine.summary["utterance"].is_object());
  const auto expected = offline.summary["utterance"]["samples"].get<std::size_t>();
  const auto got = engine.summary["utterance"]["samples"].get<std::size_t>();
  EXPECT_LE(expected > got ? expected - got : got - expected, kSampleSlack) << expected << " vs " << got;
  const auto frames_a = offline.summary["frames"].get<std::uint64_t>();
  const auto frames_b = engine.summary["frames"].get<std::uint64_t>();
  EXPECT_LE(frames_a > frames_b ? frames_a - frames_b : frames_b - frames_a, kFrameSlack);
  EXPECT_EQ(engine.summary["ended_by"], c.ended_by);

  EXPECT_EQ(engine.summary["out"], out);
  const auto written = testing::parse_wav(testing::read_file(out));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->rate, 16000u);
  EXPECT_EQ(written->channels, 1u);
  // No slack here: the file must hold exactly as many samples as the same run reported.
  EXPECT_EQ(written->samples.size(), got);
}

// Without padding the session lasts until the input runs out, so the summary says "file". With 3 s
// of quiet added, the silence ends the utterance before the file does, so it says "signal".
INSTANTIATE_TEST_SUITE_P(Fixture, ReplayEngine,
                         ::testing::Values(Case{"CallerEndsAtTheFileEnd", "caller", false, "file"},
                                           Case{"SilenceEndsTheUtterance", "silence", true, "signal"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayEngineCli, RefusesTheOfflineOnlyOptions) {
  for (const char* args : {"--engine --block 160", "--engine --gain 2", "--engine --pace sometimes"}) {
    const std::string command = std::string(DUZ_AUDIO_REPLAY_BIN) + " " + args + " " + DUZ_AUDIO_FIXTURES +
                                "/schedule-meeting.wav >/dev/null 2>&1";
    // The fixture is a valid input, so the exit code 2 has to come from the options. std::system
    // returns a wait status, from which the macro takes the code.
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 2) << args;
  }
}

}  // namespace
}  // namespace duz::audio
