/*
 * Feeds synthetic tones, noise and silence to the YIN pitch estimator, then checks the telemetry
 * frames built on it. The pitch tests call the estimator directly with 800 samples, 50 ms at 16
 * kHz. The telemetry tests either put samples straight into a tracker's window and compute one
 * frame, or push blocks with made-up times to check the 50 ms pace. A tracker carries its window
 * and its run of voiced readings from one call to the next, so the order of calls within a test
 * decides the medians.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pitch.hpp"
#include "audio/telemetry.hpp"
#include "audio_test_support.hpp"
#include "util/json.hpp"

namespace duz::audio {
namespace {

using testing::sine;

// Filling the window directly bypasses telemetry_push, so a test sets the exact window length and
// no frame interval applies.
TelemetryTracker tracker_with(const std::vector<float>& window) {
  TelemetryTracker t = new_telemetry_tracker({}, Instant{});
  t.window = window;
  return t;
}

TEST(Pitch, TonesReadAtTheirPeriodOrTheSecondPeriodPastTheSearchStart) {
  struct Case {
    double tone_hz;
    float read_hz;
  };
  // 500 Hz and 450 Hz have periods shorter than the 40-sample search start: the dip found
  // is the second period, an octave below.
  for (const Case c : {Case{200, 200}, Case{100, 100}, Case{150, 150}, Case{500, 250}, Case{450, 225}}) {
    // At 16 kHz a 200 Hz tone repeats every 80 samples. For 500 Hz the period is 32, below the
    // search start, so the dip at 64 is taken and reads 250 Hz.
    const auto est = estimate_pitch_yin(sine(c.tone_hz, 0.1, 800), {});
    EXPECT_TRUE(est.voiced) << c.tone_hz;
    EXPECT_NEAR(est.hz, c.read_hz, c.read_hz * 0.01f) << c.tone_hz;
    EXPECT_GT(est.clarity, 0.95f) << c.tone_hz;
  }
}

TEST(Pitch, UnvoicedCases) {
  const auto zeros = estimate_pitch_yin(std::vector<float>(800, 0.0f), {});
  EXPECT_FALSE(zeros.voiced);
  EXPECT_EQ(zeros.clarity, 0.0f);

  // A sine of amplitude 0.01 has an RMS of about 0.007. Its clarity stays high, so the level alone
  // makes it unvoiced.
  const auto quiet = estimate_pitch_yin(sine(200, 0.01, 800), {});  // below the 0.015 RMS floor
  EXPECT_FALSE(quiet.voiced);
  EXPECT_GT(quiet.clarity, 0.9f);

  EXPECT_FALSE(estimate_pitch_yin(sine(200, 0.1, 201), {}).voiced);  // tau_max + 1 ≥ n
  EnginePreviewConfig inverted;
  inverted.min_hz = 500;  // lag range 32..40 inverted
  inverted.max_hz = 400;
  EXPECT_FALSE(estimate_pitch_yin(sine(200, 0.1, 800), inverted).voiced);
  const auto noisy = estimate_pitch_yin(testing::noise(800, 0.5f), {});
  EXPECT_FALSE(noisy.voiced);
  EXPECT_LT(noisy.clarity, 0.5f);
}

TEST(Telemetry, FrameLevelPitchAndConfidence) {
  auto tone = tracker_with(sine(200, 0.1, 1024));
  const auto f = compute_telemetry_frame(tone);
  EXPECT_NEAR(f.rms, 0.1f / std::sqrt(2.0f), 1e-3f);
  ASSERT_TRUE(f.pitch_hz);
  EXPECT_NEAR(*f.pitch_hz, 200.0f, 2.0f);
  EXPECT_NEAR(f.confidence, 1.0f, 0.05f);

  auto zeros = tracker_with(std::vector<float>(1024, 0.0f));
  const auto z = compute_telemetry_frame(zeros);
  EXPECT_EQ(z.rms, 0.0f);
  EXPECT_FALSE(z.pitch_hz);
  EXPECT_EQ(z.confidence, 0.0f);

  std::vector<float> square(1024);
  // The sign flips every 40 samples, giving an RMS of 2.0, which must be reported as 1.0.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 ? 2.0f : -2.0f;
  auto loud = tracker_with(square);
  EXPECT_EQ(compute_telemetry_frame(loud).rms, 1.0f);

  // One sample short of the 800 the pitch tests use: the level is still measured, but there is no
  // pitch, and the seeded history must be dropped.
  auto short_window = tracker_with(sine(200, 0.1, 799));
  short_window.voiced_history = {200.0f};
  const auto s = compute_telemetry_frame(short_window);
  EXPECT_NEAR(s.rms, 0.1f / std::sqrt(2.0f), 2e-3f);
  EXPECT_FALSE(s.pitch_hz);
  EXPECT_EQ(s.confidence, 0.0f);
  EXPECT_TRUE(short_window.voiced_history.empty());
}

TEST(Telemetry, MedianOverAnUnbrokenRunOfVoicedFrames) {
  TelemetryTracker t = new_telemetry_tracker({}, Instant{});
  auto frame_of = [&](double hz, double amp) {
    t.window = sine(hz, amp, 1024);
    return compute_telemetry_frame(t).pitch_hz;
  };
  EXPECT_NEAR(frame_of(200, 0.1).value(), 200.0f, 2.0f);
  EXPECT_NEAR(frame_of(300, 0.1).value(), 300.0f, 3.0f);  // two: the higher
  EXPECT_NEAR(frame_of(250, 0.1).value(), 250.0f, 3.0f);  // three: the middle
  EXPECT_NEAR(frame_of(100, 0.1).value(), 250.0f, 3.0f);  // 300, 250, 100: still 250
  EXPECT_FALSE(frame_of(200, 0.0));                        // unvoiced: history emptied
  EXPECT_NEAR(frame_of(120, 0.1).value(), 120.0f, 2.0f);
  // The reading alone would not prove the reset, since 250, 100 and 120 also have the median 120.
  // The history size does.
  EXPECT_EQ(t.voiced_history.size(), 1u);
}

TEST(Telemetry, OneFramePerFiftyMillisecondsOverABoundedWindow) {
  const Instant start{};
  TelemetryTracker t = new_telemetry_tracker({}, start);
  const auto block = sine(200, 0.1, 160);  // 10 ms
  int frames = 0;
  for (int ms = 10; ms <= 200; ms += 10) {
    if (telemetry_push(t, block, start + std::chrono::milliseconds(ms))) ++frames;
    EXPECT_LE(t.window.size(), kTelemetryWindow);
  }
  EXPECT_EQ(frames, 4);  // at 50, 100, 150 and 200 ms
  EXPECT_EQ(t.last_frame_at, start + std::chrono::milliseconds(200));

  // One push far larger than the window must leave it at exactly its limit.
  telemetry_push(t, sine(200, 0.1, 5000), start + std::chrono::milliseconds(210));
  EXPECT_EQ(t.window.size(), kTelemetryWindow);
}

TEST(Telemetry, PayloadKeysAndNulls) {
  // Comparing text fixes the key order and the float printing: 0.9f widened to double would print
  // as 0.8999999761581421.
  EXPECT_EQ(json::dump(telemetry_json({0.25f, 200.5f, 0.9f})), R"({"rms":0.25,"pitch_hz":200.5,"confidence":0.9})");
  // JSON has no NaN, so an undefined confidence becomes null, as a missing pitch does.
  EXPECT_EQ(json::dump(telemetry_json({0.0f, std::nullopt, NAN})), R"({"rms":0.0,"pitch_hz":null,"confidence":null})");
}

}  // namespace
}  // namespace duz::audio
