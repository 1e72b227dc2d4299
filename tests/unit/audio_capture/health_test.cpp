/*
 * Checks the two measurements made on captured buffers: gap counting between callbacks, and the
 * half-second channel probe. The timing test replays capture instants into counters that outlive a
 * single case, so each case resets them before feeding and reading them. The probe tests push
 * interleaved buffers into a probe until it lets go of its slot, then take the report out of that
 * slot and classify it. Classifying also writes the log line that one test compares word for word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/capture.hpp"
#include "audio/health.hpp"
#include "util/log.hpp"

namespace duz::audio {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct TimingCase {
  const char* label;
  std::uint32_t rate;
  std::uint64_t frames;
  std::vector<nanoseconds> instants;  // capture instants after an origin
  // In order: buffers, frames, gaps, lost frames. Lost frames are the time beyond the allowance in
  // whole frames: 40 ms against 16 ms leaves 24 ms, or 1152 frames at 48 kHz.
  CaptureCounterValues expected;
};

TEST(TimingProbe, CountsBuffersAndGapsByTheAllowanceRule) {
  const std::uint64_t allowance_ns = 16'000'000;  // 10 ms + 5 ms + 1 ms at 48 kHz, 480 frames
  // One frame at 48 kHz lasts about 20,833 ns. An excess of 20,000 ns therefore rounds down to
  // zero frames and is no gap, while 20,834 ns is the first whole number of nanoseconds that holds
  // a frame.
  const std::vector<TimingCase> cases{
      {"first buffer is never a gap", 48000, 480, {milliseconds(0)}, {1, 480, 0, 0}},
      {"one buffer 40 ms late", 48000, 480, {milliseconds(0), milliseconds(40)}, {2, 960, 1, 1152}},
      {"on time", 48000, 480, {milliseconds(0), milliseconds(10), milliseconds(20)}, {3, 1440, 0, 0}},
      {"exactly the allowance", 48000, 480, {milliseconds(0), nanoseconds(allowance_ns)}, {2, 960, 0, 0}},
      {"less than one frame beyond", 48000, 480, {milliseconds(0), nanoseconds(allowance_ns + 20'000)}, {2, 960, 0, 0}},
      {"one frame beyond", 48000, 480, {milliseconds(0), nanoseconds(allowance_ns + 20'834)}, {2, 960, 1, 1}},
      {"an earlier instant is no gap", 48000, 480, {milliseconds(50), milliseconds(0)}, {2, 960, 0, 0}},
      {"rate 0 never counts gaps", 0, 480, {milliseconds(0), milliseconds(900)}, {2, 960, 0, 0}},
  };
  for (const auto& c : cases) {
    reset_capture_counters();
    // With no previous instant, the first buffer has nothing to be late against.
    CallbackTiming timing{std::nullopt, c.rate};
    const Instant origin = Instant{} + std::chrono::hours(1);
    for (auto at : c.instants) record_callback_timing(timing, origin + at, c.frames);
    EXPECT_EQ(read_capture_counters(), c.expected) << c.label;
  }
  // The core turns lost frames into milliseconds: 1152 × 1000 ÷ 48000 = 24.
  EXPECT_EQ(1152u * 1000u / 48000u, 24u);
}

// Feeds interleaved frames made by `frame(i, k)` in buffers of `buffer_frames` until the
// probe publishes; answers the report.
template <typename Fn>
CaptureProbeReport run_probe(std::uint64_t channels, std::uint64_t buffer_frames, Fn frame,
                             std::uint64_t* frames_seen = nullptr, int* buffers = nullptr) {
  auto slot = new_probe_slot();
  auto probe = new_channel_probe_buffer(channels, 48000, slot);
  std::vector<float> buffer(channels * buffer_frames);
  // Runs on across buffers, so a tone keeps its phase where one buffer ends and the next begins.
  std::uint64_t i = 0;
  int n = 0;
  // The probe gives up its slot handle when it publishes, and that ends the loop. A channel count
  // that is never probed starts without a slot, so it would skip the loop and leave no report to
  // take.
  while (probe.slot) {
    for (std::uint64_t f = 0; f < buffer_frames; ++f, ++i) {
      for (std::uint64_t k = 0; k < channels; ++k) buffer[f * channels + k] = frame(i, k);
    }
    accumulate_channel_probe(probe, buffer);
    ++n;
  }
  if (frames_seen) *frames_seen = probe.frames_seen;
  if (buffers) *buffers = n;
  auto report = take_probe_report(*slot);
  EXPECT_TRUE(report.has_value());
  EXPECT_FALSE(take_probe_report(*slot).has_value());  // consumed once
  return report.value_or(CaptureProbeReport{});
}

float tone(std::uint64_t i) { return 0.5f * std::sin(static_cast<float>(i) * 0.05f); }

TEST(ChannelProbe, VerdictsFollowLevelsAndCorrelation) {
  // The fixed seed gives the noise case the same samples on each run with the same library.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  struct Case {
    const char* label;
    std::function<float(std::uint64_t, std::uint64_t)> frame;
    ChannelHealth verdict;
  };
  // The scaled channels have the same shape as channel 0, so correlation alone would call both
  // duplicated. The 1/40 case shows that a level too low decides first, and the pair 1/40 and 1/20
  // brackets the limit.
  const std::vector<Case> cases{
      {"identical channels", [](auto i, auto) { return tone(i); }, ChannelHealth::DuplicatedMono},
      {"one channel all zeros", [](auto i, auto k) { return k == 0 ? tone(i) : 0.0f; }, ChannelHealth::DeadChannel},
      {"a channel at 1/40 is dead", [](auto i, auto k) { return k == 0 ? tone(i) : tone(i) / 40.0f; },
       ChannelHealth::DeadChannel},
      {"a channel at 1/20 is not", [](auto i, auto k) { return k == 0 ? tone(i) : tone(i) / 20.0f; },
       ChannelHealth::DuplicatedMono},
      {"all zero", [](auto, auto) { return 0.0f; }, ChannelHealth::AllChannelsSilent},
      {"independent noise", [&](auto, auto) { return noise(rng); }, ChannelHealth::DistinctCapsules},
  };
  for (const auto& c : cases) {
    const auto report = run_probe(2, 480, c.frame);
    EXPECT_EQ(report.channels, 2u) << c.label;
    EXPECT_EQ(classify_channel_health(report), c.verdict) << c.label;
    // Silence has no energy to divide by, so the correlation must come out as 0 and not as NaN.
    if (c.verdict == ChannelHealth::AllChannelsSilent) {
      EXPECT_EQ(report.corr[0], 0.0f);
      EXPECT_EQ(report.corr[1], 0.0f);
    }
    if (c.verdict == ChannelHealth::DuplicatedMono && std::string(c.label) == "identical channels") {
      EXPECT_FLOAT_EQ(report.corr[0], 1.0f);
      EXPECT_FLOAT_EQ(report.corr[1], 1.0f);
    }
  }
}

TEST(ChannelProbe, TheWindowEndsAtTheFirstBufferReachingHalfASecond) {
  std::uint64_t frames = 0;
  int buffers = 0;
  run_probe(2, 480, [](auto i, auto) { return tone(i); }, &frames, &buffers);
  // Half a second at 48 kHz is 24000 frames, which 50 buffers of 480 fill exactly. With 512
  // frames, 46 buffers reach only 23552, so the 47th ends the window and is counted whole: 24064.
  EXPECT_EQ(frames, 24000u);
  EXPECT_EQ(buffers, 50);
  run_probe(2, 512, [](auto i, auto) { return tone(i); }, &frames, &buffers);
  EXPECT_EQ(frames, 24064u);
  EXPECT_EQ(buffers, 47);
}

TEST(ChannelProbe, MonoAndNineChannelStreamsAreNeverProbed) {
  for (std::uint64_t channels : {0u, 1u, 9u}) {
    auto slot = new_probe_slot();
    auto probe = new_channel_probe_buffer(channels, 48000, slot);
    EXPECT_EQ(probe.slot, nullptr) << channels;
    // A count of one shows that the unused probe kept no reference to the slot.
    EXPECT_EQ(slot.use_count(), 1) << channels;
  }
}

TEST(ChannelProbe, TheVerdictLineNamesEveryChannel) {
  log::ScopedLogCapture logs;
  CaptureProbeReport report;
  report.channels = 2;
  report.rms = {0.5f, 0.25f};
  report.peak = {0.9f, 0.5f};
  report.corr = {1.0f, 0.123456f};
  EXPECT_EQ(classify_channel_health(report), ChannelHealth::DistinctCapsules);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "vozozivorize_dod::audio::engine");
  EXPECT_EQ(records[0].message,
            "capture: probe channels=2 window_ms=500 verdict=distinct-capsules"
            " ch0(rms=0.50000 peak=0.90000 corr=1.000) ch1(rms=0.25000 peak=0.50000 corr=0.123)");
}

TEST(ChannelProbe, NanSamplesDoNotRaiseThePeak) {
  auto slot = new_probe_slot();
  // At a rate of 2 the half-second window is a single frame, so this one buffer of two frames is
  // enough to publish.
  auto probe = new_channel_probe_buffer(2, 2, slot);
  const float samples[] = {0.5f, std::nanf(""), 0.25f, 0.75f};
  accumulate_channel_probe(probe, samples);
  auto report = take_probe_report(*slot);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->peak[0], 0.5f);
  // Channel 1 holds NaN and then 0.75. A peak that had taken on the NaN would fail this
  // comparison, since NaN equals nothing.
  EXPECT_EQ(report->peak[1], 0.75f);
}

}  // namespace
}  // namespace duz::audio
