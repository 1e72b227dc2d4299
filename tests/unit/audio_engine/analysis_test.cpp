#include <gtest/gtest.h>

#include <future>

#include "audio/analysis.hpp"
#include "audio/capture.hpp"
#include "audio_test_support.hpp"
#include "engine_test_support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::audio {
namespace {

using testing::MemoryCalibrationStore;
using testing::RecordingAnalysisEvents;
using testing::ScriptedVoiceDetector;

TEST(Calibration, GainFromTheMedianLoudness) {
  struct Case {
    std::vector<float> values;
    float gain;
  };
  const std::vector<Case> cases = {
      {{0.004f, 0.005f, 0.006f}, 16.0f},  // median 0.005
      {{0.001f}, 32.0f},                  // 80, limited to 32
      {{0.02f, 0.03f}, 1.0f},             // upper middle 0.03: 2.67 is below six-fold
      {{}, 1.0f},
      {{0.0f}, 1.0f},
      {{0.006f, 0.004f, 0.005f}, 16.0f},  // order does not matter
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(calibration_gain(c.values), c.gain) << ::testing::PrintToString(c.values);
}

TEST(Calibration, ReadingTakesOnlyArraysOfNumbers) {
  MemoryCalibrationStore store;
  store.values["mic"] = json::Json::array({0.25, 1});
  store.values["text"] = "0.1";
  store.values["mixed"] = json::Json::array({0.1, "0.2"});
  EXPECT_EQ(load_device_calibration(&store, "mic"), (std::vector<float>{0.25f, 1.0f}));
  EXPECT_TRUE(load_device_calibration(&store, "text").empty());
  EXPECT_TRUE(load_device_calibration(&store, "mixed").empty());
  EXPECT_TRUE(load_device_calibration(&store, "absent").empty());
  EXPECT_TRUE(load_device_calibration(nullptr, "mic").empty());
}

TEST(Calibration, UpdateKeepsTheNewestFiveValidValues) {
  MemoryCalibrationStore store;
  store.values["other"] = json::Json::array({0.5});
  for (float v : {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f}) update_device_calibration(store, "mic", v);
  EXPECT_EQ(load_device_calibration(&store, "mic"), (std::vector<float>{0.02f, 0.03f, 0.04f, 0.05f, 0.06f}));
  EXPECT_EQ(store.values["mic"][0].get<double>(), static_cast<double>(0.02f));  // the float widened
  EXPECT_EQ(store.saves, 6);

  // A loudness outside (0, 1] is not stored, but the list is rewritten without stored outliers.
  store.values["mic"] = json::Json::array({2.0, 0.1, -1.0});
  update_device_calibration(store, "mic", 1.5f);
  EXPECT_EQ(load_device_calibration(&store, "mic"), (std::vector<float>{0.1f}));
  EXPECT_EQ(store.values["other"], json::Json::array({0.5}));

  store.save_error = "disk full";
  log::ScopedLogCapture logs;
  update_device_calibration(store, "mic", 0.2f);
  EXPECT_EQ(logs.count("could not save the microphone calibration: disk full"), 1u);
  EXPECT_EQ(load_device_calibration(&store, "mic"), (std::vector<float>{0.1f, 0.2f}));
}

// Quiet room, a second of tone, quiet room: the noise floor is learnt before the tone.
std::vector<float> spoken(double rate = 16000.0) {
  const auto r = static_cast<std::size_t>(rate);
  std::vector<float> out = testing::noise(r / 2, 0.001f);
  testing::append(out, testing::sine(300.0, 0.05, r, rate));
  testing::append(out, testing::noise(r / 2, 0.001f, 99));
  return out;
}

// The analysis thread on a ring the test fills, with a scripted detector.
class AnalysisThreadTest : public ::testing::Test {
 protected:
  void start(std::uint32_t rate = 16000, bool attach = true) {
    auto [tx, rx] = channel<AnalysisMessage>();
    messages_ = std::move(tx);
    auto waker = rx.waker();
    AnalysisContext context{std::move(rx), shared_, store_, events_, system_clock(), &detector_};
    auto handle = spawn_thread({kAnalysisThreadName, 0}, [context = std::make_shared<AnalysisContext>(std::move(context))] {
      audio_analysis_thread(std::move(*context));
    });
    ASSERT_TRUE(handle);
    thread_ = std::move(*handle);
    if (!attach) return;
    auto ring = new_capture_ring(kCaptureRingCapacity, [waker] { waker.wake(); });
    producer_ = std::move(ring.producer);
    send(analysis_message::AttachStream{{"Test Mic", std::move(ring.consumer), nullptr, rate}});
  }
  void TearDown() override {
    shared_->stop.store(true);
    if (thread_.joinable()) thread_.join();
  }
  void send(AnalysisMessage m) { ASSERT_TRUE(messages_.send(std::move(m))); }
  void push(const std::vector<float>& samples) {
    std::size_t done = 0;
    while (done < samples.size()) {
      done += producer_.push(std::span<const float>(samples).subspan(done));
      if (done < samples.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Waits until the thread has taken everything out of the ring.
  void settle() {
    auto ring_empty = [&] { return producer_.vacant() == producer_.capacity(); };
    for (int i = 0; i < 2000 && !ring_empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct Session {
    Receiver<Utterance> utterances;
    Receiver<std::uint8_t> speech;
  };
  Session begin(std::uint64_t id, UtteranceEnd end = UtteranceEnd::Caller) {
    auto [utx, urx] = channel<Utterance>();
    auto [stx, srx] = channel<std::uint8_t>();
    send(analysis_message::BeginSession{id, SessionStart{16000, std::move(utx), std::move(stx), DetectionPreset::Balanced,
                                                         end, "default"}});
    return {std::move(urx), std::move(srx)};
  }
  void finish(std::uint64_t id) {
    send(analysis_message::FinishSession{});
    ASSERT_TRUE(shared_->published.wait_for(*system_clock(), id, system_clock()->now() + std::chrono::seconds(5)));
  }
  static std::vector<Utterance> all(Receiver<Utterance>& rx) {
    std::vector<Utterance> out;
    while (auto u = rx.recv_timeout(std::chrono::seconds(5))) out.push_back(std::move(*u));
    return out;
  }

  ScriptedVoiceDetector detector_{{}, 1};
  std::shared_ptr<AnalysisShared> shared_ = std::make_shared<AnalysisShared>();
  std::shared_ptr<MemoryCalibrationStore> store_ = std::make_shared<MemoryCalibrationStore>();
  std::shared_ptr<RecordingAnalysisEvents> events_ = std::make_shared<RecordingAnalysisEvents>();
  Sender<AnalysisMessage> messages_;
  CaptureProducer producer_;
  JoinHandle thread_;
};

TEST_F(AnalysisThreadTest, KeptSessionDeliversTheUtteranceAndCalibrates) {
  start();
  auto session = begin(1);
  push(spoken());
  finish(1);
  auto utterances = all(session.utterances);
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_GT(utterances[0].size(), 16000u);
  // The calibration is written right after the session is published.
  for (int i = 0; i < 2000 && store_->saves == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto stored = load_device_calibration(store_.get(), "Test Mic");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NEAR(stored[0], 0.035f, 0.005f);
}

TEST_F(AnalysisThreadTest, RejectedSessionSendsOnlyTheEndAndLeavesTheFileUntouched) {
  start();
  auto session = begin(1);
  push(std::vector<float>(2000, 0.0f));  // below the shortest utterance
  finish(1);
  EXPECT_TRUE(all(session.utterances).empty());
  EXPECT_EQ(store_->sets, 0);
  EXPECT_EQ(store_->saves, 0);
}

TEST_F(AnalysisThreadTest, IdlePrerollHandsTheNewestTwoSecondsToTheNextSession) {
  start();
  // 10 s of warm microphone: a ramp, so that which samples survived can be told.
  std::vector<float> idle(160000);
  for (std::size_t i = 0; i < idle.size(); ++i) idle[i] = 0.2f * static_cast<float>(i % 1000) / 1000.0f;
  push(idle);
  settle();
  auto session = begin(1);
  settle();
  send(analysis_message::ClearPreroll{});  // during a session it changes nothing of the session
  finish(1);
  auto utterances = all(session.utterances);
  ASSERT_EQ(utterances.size(), 1u);
  // The whole capture is the pre-roll alone, trimmed to its loud chunks and gained; its
  // length tells how much pre-roll arrived: at most 32000 samples.
  EXPECT_LE(utterances[0].size(), kPrerollSamples);
  EXPECT_GT(utterances[0].size(), kPrerollSamples - 6000);
}

TEST_F(AnalysisThreadTest, FortyEightKilohertzIsResampledToSixteen) {
  start(48000);
  auto session = begin(1);
  push(spoken(48000.0));
  finish(1);
  auto utterances = all(session.utterances);
  ASSERT_EQ(utterances.size(), 1u);
  // 2 s of input (the quiet room is above the trim threshold) at 16 kHz, less the filter's delay.
  EXPECT_NEAR(static_cast<double>(utterances[0].size()), 32000.0, 300.0);
}

// With no stream the thread keeps no timer: it sleeps until a message, handles it at once,
// and ends when its channel closes (what the engine's shutdown does), without the stop flag.
TEST_F(AnalysisThreadTest, WithoutAStreamAMessageWakesTheThreadAndAClosedChannelEndsIt) {
  start(16000, false);
  auto session = begin(3);
  finish(3);
  EXPECT_TRUE(all(session.utterances).empty());
  messages_ = Sender<AnalysisMessage>{};
  std::promise<void> ended;
  auto joined = ended.get_future();
  std::thread joiner([&] {
    thread_.join();
    ended.set_value();
  });
  // A thread still waiting fails here, and the joinable joiner then ends the test binary.
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  joiner.join();
}

TEST_F(AnalysisThreadTest, StopDuringASessionStillDeliversIt) {
  start();
  auto session = begin(7);
  push(spoken());
  settle();
  shared_->stop.store(true);
  thread_.join();
  EXPECT_EQ(all(session.utterances).size(), 1u);
  EXPECT_EQ(shared_->published.load(), 7u);
  EXPECT_EQ(store_->sets, 0);  // no calibration at thread end
}

TEST_F(AnalysisThreadTest, HandsFreeOnsetPrecedesItsTelemetryAndAFailedStreamEndsTheSession) {
  start();
  auto session = begin(1, UtteranceEnd::DetectedSilence);
  auto speech = spoken();
  speech.resize(16000);
  push(speech);
  settle();
  auto onset = session.speech.recv_timeout(std::chrono::seconds(5));
  ASSERT_TRUE(onset);
  EXPECT_EQ(*onset, core::services::speech_event::kOnset);

  // The device goes away: no more frames arrive, yet the session ends and the user is told.
  stream_error_flag().store(true);
  auto end = session.speech.recv_timeout(std::chrono::seconds(5));
  stream_error_flag().store(false);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, core::services::speech_event::kCaptureFailed);
  {
    std::lock_guard lock(events_->mutex);
    EXPECT_EQ(events_->capture_failed, (std::vector<std::string>{"default"}));
  }
  finish(1);
  EXPECT_EQ(all(session.utterances).size(), 1u);  // what was said before the failure is kept
}

}  // namespace
}  // namespace duz::audio
