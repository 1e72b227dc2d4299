// One hands-free session through the audio control loop on the real capture backends: the
// private sound server's "Virtual Microphone" is fed espeak-ng speech with paplay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/control_loop.hpp"
#include "audio/linux/capture_backends.hpp"
#include "audio_test_support.hpp"

namespace duz::audio {
namespace {

namespace fs = std::filesystem;
namespace cmd = core::services::audio_command;
using namespace std::chrono_literals;

class Host final : public AudioHost {
 public:
  tl::expected<EngineSettings, std::string> load_settings() override { return EngineSettings{"default", false, true}; }
  SessionRecord session_opened() override { return {true, 1}; }
  SessionRecord session_open_failed() override { return {false, 1}; }
  void restore_ducking() override {}
  void emit_recording_state(bool recording, std::uint8_t) override { recording_true += recording ? 1 : 0; }
  void emit_error(const std::string& text) override { ADD_FAILURE() << text; }
  void emit_mic_issue(const std::string& device) override { ADD_FAILURE() << "mic issue " << device; }
  void emit_telemetry(const AudioTelemetryEvent&) override { telemetry += 1; }
  std::atomic<int> recording_true = 0;
  std::atomic<int> telemetry = 0;
};

// The span of samples louder than -40 dBFS in the espeak file, in seconds.
double speech_seconds(const testing::WavData& wav) {
  std::optional<std::size_t> first, last;
  for (std::size_t i = 0; i < wav.samples.size(); ++i) {
    if (std::fabs(wav.samples[i]) > 0.01f) {
      if (!first) first = i;
      last = i;
    }
  }
  return first ? static_cast<double>(*last - *first) / wav.rate : 0.0;
}

TEST(AudioEngineIntegration, HandsFreeSessionYieldsOneTrimmedUtterance) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr) << "run under tests/env/run-with-services \"pulse\"";
  const fs::path speech = fs::path(config) / "engine-speech.wav";
  ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() + "' 'the quick brown fox jumps over the lazy dog'").c_str()), 0);
  auto wav = testing::parse_wav(testing::read_file(speech.string()));
  ASSERT_TRUE(wav);
  const double spoken = speech_seconds(*wav);
  ASSERT_GT(spoken, 1.0);

  auto host = std::make_shared<Host>();
  EngineOptions options;
  options.backends = linux::make_capture_backends();
  options.host = host;
  auto [tx, rx] = channel<core::services::AudioCommand>();
  std::thread loop([rx = std::move(rx), options]() mutable { audio_control_loop(std::move(rx), std::move(options)); });

  auto [utx, urx] = channel<Utterance>();
  auto [stx, srx] = channel<std::uint8_t>();
  // Raw first: the virtual microphone has no hardware behind it, so the shared path serves.
  ASSERT_TRUE(tx.send(cmd::Start{"default", std::move(utx), std::move(stx), 16000, 4000, 1,
                                 core::services::UtteranceEnd::DetectedSilence, 1}));
  std::this_thread::sleep_for(500ms);  // the stream is up and learning the room
  ASSERT_EQ(std::system(("paplay --device=mic_feed '" + speech.string() + "'").c_str()), 0);

  // The segmenter ends the utterance at the hang-over; the session's owner then stops.
  std::vector<std::uint8_t> signals;
  while (signals.empty() || signals.back() != core::services::speech_event::kUtteranceEnded) {
    auto b = srx.recv_timeout(10s);
    ASSERT_TRUE(b) << "no end of utterance";
    signals.push_back(*b);
  }
  ASSERT_TRUE(tx.send(cmd::Stop{}));
  std::vector<Utterance> utterances;
  while (auto u = urx.recv_timeout(10s)) utterances.push_back(std::move(*u));
  tx = {};
  loop.join();

  // Onset first; pauses and resumptions alternate; the end comes last.
  ASSERT_GE(signals.size(), 2u);
  EXPECT_EQ(signals.front(), core::services::speech_event::kOnset);
  for (std::size_t i = 0; i + 1 < signals.size(); ++i) {
    EXPECT_EQ(signals[i], i % 2 == 0 ? core::services::speech_event::kOnset : core::services::speech_event::kPaused);
  }
  EXPECT_EQ(host->recording_true.load(), 1);
  EXPECT_GT(host->telemetry.load(), 10);
  ASSERT_EQ(utterances.size(), 1u);
  // 16 kHz: the speech with 300 ms ahead and 330 ms after it, within the width of the
  // pre-roll and frame rounding.
  const double seconds = static_cast<double>(utterances[0].size()) / 16000.0;
  EXPECT_NEAR(seconds, spoken + 0.63, 0.35) << "spoken " << spoken;
}

}  // namespace
}  // namespace duz::audio
