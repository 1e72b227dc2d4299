// The segmenter with the real WebRTC detector on speech made by espeak-ng, and the replay
// tool on the same recording.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/resample.hpp"
#include "audio/segmenter.hpp"
#include "audio/wav.hpp"
#include "audio_test_support.hpp"
#include "replay.hpp"
#include "util/json.hpp"

namespace duz::audio {
namespace {

namespace fs = std::filesystem;

constexpr float kSpeechLevel = 0.0003f;  // |x| above this counts as sound when measuring the fixture
constexpr float kRoomNoise = 0.00005f;  // about −91 dBFS RMS: a quiet room

struct Fixture {
  std::vector<float> samples;  // mono at `rate`
  std::uint32_t rate;
};

Fixture load_fixture() {
  auto wav = testing::parse_wav(testing::read_file(std::string(DUZ_AUDIO_FIXTURES) + "/schedule-meeting.wav"));
  EXPECT_TRUE(wav && wav->channels == 1);
  return {wav ? wav->samples : std::vector<float>{}, wav ? wav->rate : 0};
}

std::pair<std::size_t, std::size_t> speech_bounds(const std::vector<float>& x) {
  std::size_t first = x.size(), last = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > kSpeechLevel) {
      first = std::min(first, i);
      last = i;
    }
  }
  return {first, last + 1};
}

// The speech with about 1 s of lead-in and 3.5 s of tail, over quiet room noise throughout.
// The lead-in is chosen so that speech starts on a frame boundary of the 16 kHz stream when
// `align` is set, which takes the frame grid out of the onset latency.
struct Padded {
  std::vector<float> samples;
  double start_ms, end_ms;
};

Padded pad(const std::vector<float>& speech, std::uint32_t rate, std::size_t align) {
  const auto [s0, s1] = speech_bounds(speech);
  std::size_t lead = rate;
  if (align > 0) lead += (align - (lead + s0) % align) % align;
  Padded p;
  p.samples.assign(lead, 0.0f);
  testing::append(p.samples, speech);
  p.samples.resize(p.samples.size() + rate * 7 / 2, 0.0f);
  const auto hiss = testing::noise(p.samples.size(), kRoomNoise);
  for (std::size_t i = 0; i < p.samples.size(); ++i) p.samples[i] += hiss[i];
  p.start_ms = 1000.0 * double(lead + s0) / rate;
  p.end_ms = 1000.0 * double(lead + s1) / rate;
  return p;
}

std::vector<float> to_16k(const Fixture& f) {
  auto r = design_resampler(f.rate);
  std::vector<float> out;
  resample_to_16k(*r, f.samples, out);
  return out;
}

struct Boundaries {
  double onset_ms = -1, pause_ms = -1, end_ms = -1;
};

Boundaries boundaries_of(const std::vector<SignalAt>& signals) {
  Boundaries b;
  for (const auto& s : signals) {
    const double ms = double(audio_replay::frame_end_ms(s.frame));
    if (s.event == SpeechEvent::SpeechOnset && b.onset_ms < 0) b.onset_ms = ms;
    if (s.event == SpeechEvent::SpeechPaused) b.pause_ms = ms;
    if (s.event == SpeechEvent::UtteranceEnded) b.end_ms = ms;
  }
  return b;
}

TEST(Speech, HandsFreeOnsetAndEndFollowTheSpeech) {
  const Padded p = pad(to_16k(load_fixture()), 16000, kFrameSamples);
  // The end comes the preset's hang-over after the last speech frame. The detector itself keeps
  // voting speech for a few frames after the sound stops (3 frames in its aggressive modes,
  // 5 in the quality mode), and the last sound lies somewhere inside its frame: so the end
  // lies between the hang-over and the hang-over plus one frame plus that overhang.
  struct Case {
    DetectionPreset preset;
    double hangover_ms;
    double detector_overhang_ms;
  };
  for (const Case c : {Case{DetectionPreset::Balanced, 1800, 90}, Case{DetectionPreset::Fast, 990, 90},
                       Case{DetectionPreset::Accurate, 2400, 150}, Case{DetectionPreset::Noisy, 1800, 90}}) {
    SCOPED_TRACE(std::string(debug_name(c.preset)));
    Segmenter seg = new_segmenter(16000, c.preset, UtteranceEnd::DetectedSilence);
    std::vector<SignalAt> signals;
    for (std::size_t at = 0; at < p.samples.size(); at += 512) {
      segmenter_push_frames(seg, std::span(p.samples).subspan(at, std::min<std::size_t>(512, p.samples.size() - at)), signals);
    }
    const Boundaries b = boundaries_of(signals);
    EXPECT_GE(b.onset_ms - p.start_ms, 120.0);
    EXPECT_LE(b.onset_ms - p.start_ms, 400.0);
    EXPECT_GE(b.end_ms - p.end_ms, c.hangover_ms);
    EXPECT_LE(b.end_ms - p.end_ms, c.hangover_ms + 30.0 + c.detector_overhang_ms);
    EXPECT_EQ(seg.end_reason, EndReason::DetectedSilence);
    auto utterance = segmenter_take_utterance(seg);
    ASSERT_TRUE(utterance);
    EXPECT_EQ(seg.reject, GateDecision::Kept);
    // The kept utterance spans the speech with its margins, not the silence around it.
    EXPECT_GE(double(utterance->size()) / 16.0, p.end_ms - p.start_ms);
    EXPECT_LE(double(utterance->size()) / 16.0, p.end_ms - p.start_ms + 1000.0);
  }
}

TEST(Speech, CallerModeKeepsTheTrimmedCapture) {
  const Padded p = pad(to_16k(load_fixture()), 16000, 0);
  Segmenter seg = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::Caller);
  const auto events = segmenter_push(seg, p.samples);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), SpeechEvent::SpeechOnset);
  auto utterance = segmenter_take_utterance(seg);
  ASSERT_TRUE(utterance);
  EXPECT_LT(utterance->size(), p.samples.size() / 2);
  EXPECT_GE(double(utterance->size()) / 16.0, p.end_ms - p.start_ms);
}

// Runs the tool and answers its standard output lines.
std::vector<json::Json> run_tool(const std::string& args) {
  std::vector<json::Json> lines;
  const std::string command = std::string(DUZ_AUDIO_REPLAY_BIN) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return lines;
  std::string line;
  for (int ch; (ch = std::fgetc(pipe)) != EOF;) {
    if (ch != '\n') {
      line.push_back(static_cast<char>(ch));
      continue;
    }
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed) << line;
    if (parsed) lines.push_back(*parsed);
    line.clear();
  }
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return lines;
}

class ReplayTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("duz-replay-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::vector<float>& interleaved, std::uint16_t channels, std::uint32_t rate) {
    const auto bytes = encode_pcm16_wav(interleaved, channels, rate).value();
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }
  fs::path dir_;
};

TEST_F(ReplayTool, PrintsWhatTheChainProducesAndWritesTheUtterance) {
  const Padded p = pad(to_16k(load_fixture()), 16000, kFrameSamples);
  const std::string in = write("in.wav", p.samples, 1, 16000);
  const std::string out = (dir_ / "utterance.wav").string();
  const auto lines = run_tool("--preset balanced --end silence --out " + out + " " + in);
  ASSERT_GT(lines.size(), 3u);

  // The same file through the chain in this process (the samples as the tool reads them).
  const auto decoded = testing::parse_wav(testing::read_file(in)).value();
  audio_replay::ReplayOptions options;
  options.end = UtteranceEnd::DetectedSilence;
  // On a thread of its own, so that the detector starts as fresh as in the tool's process.
  audio_replay::ReplayResult expected;
  std::thread([&] { expected = audio_replay::replay(decoded.samples, 16000, 1, options, webrtc_voice_detector()).value(); }).join();
  ASSERT_EQ(lines.size(), expected.lines.size() + 1);
  for (std::size_t i = 0; i < expected.lines.size(); ++i) EXPECT_EQ(lines[i], expected.lines[i]) << i;

  const auto b = boundaries_of(expected.signals);
  EXPECT_GE(b.onset_ms - p.start_ms, 120.0);
  EXPECT_LE(b.onset_ms - p.start_ms, 400.0);
  EXPECT_GE(b.end_ms - p.end_ms, 1800.0);
  EXPECT_LE(b.end_ms - p.end_ms, 1920.0);
  EXPECT_EQ(expected.signals.front().event, SpeechEvent::SpeechOnset);
  EXPECT_GT(expected.telemetry_frames, 100u);

  const auto& summary = lines.back();
  ASSERT_TRUE(expected.utterance);
  EXPECT_EQ(summary["utterance"]["samples"], expected.utterance->size());
  EXPECT_EQ(summary["end_reason"], "DetectedSilence");
  EXPECT_EQ(summary["reject"], "Kept");
  EXPECT_EQ(summary["out"], out);
  const auto written = testing::parse_wav(testing::read_file(out)).value();
  EXPECT_EQ(written.rate, 16000u);
  ASSERT_EQ(written.samples.size(), expected.utterance->size());
  for (std::size_t i = 0; i < written.samples.size(); i += 97) {
    ASSERT_NEAR(written.samples[i], (*expected.utterance)[i], 1.0f / 16384) << i;
  }
}

TEST_F(ReplayTool, StereoAtTheSpeechRateFindsTheSameBoundaries) {
  const Fixture f = load_fixture();
  Padded p = pad(f.samples, f.rate, 0);
  // The resampler delays the stream by its 127-sample centre at the input rate.
  p.start_ms += 127000.0 / f.rate;
  p.end_ms += 127000.0 / f.rate;
  std::vector<float> stereo;
  for (float x : p.samples) {
    stereo.push_back(x);
    stereo.push_back(x);
  }
  const auto lines = run_tool("--end silence " + write("stereo.wav", stereo, 2, f.rate));
  std::vector<SignalAt> signals;
  for (const auto& line : lines) {
    if (line.contains("signal")) signals.push_back({SpeechEvent(line["signal"].get<int>()), line["frame"].get<std::uint64_t>()});
  }
  const Boundaries b = boundaries_of(signals);
  // Without aligning the speech to the frame grid the first speech frame may hold only a
  // little speech, so onset can come up to one frame earlier than the aligned 120 ms.
  EXPECT_GE(b.onset_ms - p.start_ms, 90.0);
  EXPECT_LE(b.onset_ms - p.start_ms, 400.0);
  EXPECT_GE(b.end_ms - p.end_ms, 1800.0);
  EXPECT_LE(b.end_ms - p.end_ms, 1920.0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("reject", ""), "Kept");
}

TEST_F(ReplayTool, RefusesBadArguments) {
  for (const std::string args : {"", "--preset loud x.wav", "--end never x.wav", "--gain 0.5 x.wav"}) {
    const std::string command = std::string(DUZ_AUDIO_REPLAY_BIN) + " " + args + " >/dev/null 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 2) << args;
  }
  const std::string missing = std::string(DUZ_AUDIO_REPLAY_BIN) + " " + (dir_ / "missing.wav").string() + " >/dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(missing.c_str())), 1);
}

}  // namespace
}  // namespace duz::audio
