// The embedded confirmation sound and its player interface.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "desktop/sound.hpp"
#include "util/log.hpp"

namespace duz::desktop {
namespace {

// Joins two little-endian bytes into one signed sample, where i counts samples, not bytes. Bytes
// FF FF give 65535, which the cast turns into -1. It assumes one channel.
std::int16_t sample_at(const PcmClip& clip, std::size_t i) {
  return static_cast<std::int16_t>(clip.samples[2 * i] | (clip.samples[2 * i + 1] << 8));
}

TEST(NotifySound, IsAShortClickInAWavOfTheGivenForm) {
  auto wav = injection_notify_wav();
  ASSERT_EQ(wav.size(), kWavHeaderBytes + 2 * kNotifySamples);
  auto clip = parse_pcm16_wav(wav);
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->rate, 22050u);
  EXPECT_EQ(clip->channels, 1u);
  ASSERT_EQ(clip->samples.size(), 2 * kNotifySamples);

  // Audible only from about 65 ms for about 20 ms; silence everywhere else.
  std::size_t first = kNotifySamples;
  // first and last start at opposite ends, so the first non-zero sample found replaces both.
  std::size_t last = 0;
  int peak = 0;
  for (std::size_t i = 0; i < kNotifySamples; ++i) {
    // Widened to int so that the absolute value of -32768 can be represented.
    const int s = sample_at(*clip, i);
    if (std::abs(s) > 0) {
      first = std::min(first, i);
      last = std::max(last, i);
    }
    peak = std::max(peak, std::abs(s));
  }
  // 65 ms at 22050 Hz is about sample 1433, and the tolerance of 1 ms is about 22 samples.
  EXPECT_NEAR(static_cast<double>(first) * 1000 / 22050, 65.0, 1.0);
  // Both end samples belong to the click, hence the + 1; 20 ms is 441 samples.
  EXPECT_NEAR(static_cast<double>(last - first + 1) * 1000 / 22050, 20.0, 1.0);
  EXPECT_GT(peak, 8000);   // clearly audible
  EXPECT_LT(peak, 30000);  // never clipped
  // It fades out instead of stopping on a loud sample.
  EXPECT_LT(std::abs(sample_at(*clip, last)), peak / 20);
}

TEST(ParsePcm16Wav, RefusesWhatIsNotOne) {
  auto good = injection_notify_wav();
  std::vector<std::uint8_t> bytes(good.begin(), good.end());
  struct Row {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string error;
  };
  // Each row breaks one thing in a valid file. Cutting it to 1000 bytes leaves the data chunk's
  // declared size larger than what follows, while 36 bytes end right after the format chunk,
  // before any data chunk begins.
  const Row rows[] = {
      {"not RIFF", [](auto& b) { b[0] = 'X'; }, "not a RIFF/WAVE file"},
      {"8-bit", [](auto& b) { b[34] = 8; }, "not 16-bit PCM"},
      {"compressed", [](auto& b) { b[20] = 3; }, "not 16-bit PCM"},
      {"data runs past the end", [](auto& b) { b.resize(1000); }, "a chunk runs past the end of the file"},
      {"no data chunk", [](auto& b) { b.resize(36); }, "no data chunk"},
  };
  for (const auto& row : rows) {
    // Each row damages its own copy, so the faults don't add up.
    auto damaged = bytes;
    row.damage(damaged);
    auto clip = parse_pcm16_wav(damaged);
    ASSERT_FALSE(clip) << row.name;
    EXPECT_EQ(clip.error(), row.error) << row.name;
  }
}

class CountingPlayer final : public SoundPlayer {
 public:
  explicit CountingPlayer(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
  tl::expected<void, std::string> play(const PcmClip& clip) override {
    // The call is counted and measured before the failure is returned, so a failing player still
    // shows that it was asked.
    samples = clip.samples.size();
    ++plays;
    if (failure_) return tl::unexpected(*failure_);
    return {};
  }
  int plays = 0;
  std::size_t samples = 0;

 private:
  std::optional<std::string> failure_;
};

// Keeps the work handed off the caller's thread until the test runs it.
struct HeldWork {
  std::vector<std::function<void()>> tasks;
  // The returned function keeps a pointer to this object, so the HeldWork must outlive the
  // NotifySound that uses it.
  NotifySound::Executor executor() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  // Tasks must not hand off further work while they run, because growing the vector would
  // invalidate the loop over it.
  void run() {
    for (auto& t : tasks) t();
    tasks.clear();
  }
};

TEST(NotifySound, PlaysOffTheCallersThread) {
  auto player = std::make_shared<CountingPlayer>();
  HeldWork work;
  NotifySound sound(player, work.executor());
  log::ScopedLogCapture logs;
  sound.play_injection_notify();
  EXPECT_EQ(player->plays, 0);  // the caller goes on at once
  ASSERT_EQ(work.tasks.size(), 1u);
  work.run();
  EXPECT_EQ(player->plays, 1);
  // The player receives the sample bytes without the WAV header, two for each sample.
  EXPECT_EQ(player->samples, 2 * kNotifySamples);
  EXPECT_FALSE(logs.contains("failed to play"));
}

TEST(NotifySound, AFailureToPlayIsAWarningOfTheSoundModule) {
  auto player = std::make_shared<CountingPlayer>("Connection refused");
  HeldWork work;
  NotifySound sound(player, work.executor());
  log::ScopedLogCapture logs;
  sound.play_injection_notify();
  work.run();
  std::size_t warnings = 0;
  // The warning text is compared whole, so it must not contain the cause; that goes into a
  // separate debug record, checked at the end.
  for (const auto& r : logs.records()) {
    if (r.message == "injection notify sound failed to play") {
      ++warnings;
      EXPECT_EQ(r.target, "vozozivorize_dod::sound");
      EXPECT_EQ(r.level, log::Level::Warn);
    }
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(logs.contains("Connection refused", log::Level::Debug));
}

}  // namespace
}  // namespace duz::desktop
