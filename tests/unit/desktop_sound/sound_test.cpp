// The embedded confirmation sound and its player interface.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "desktop/sound.hpp"
#include "util/log.hpp"

namespace duz::desktop {
namespace {

using namespace std::chrono_literals;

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
  std::size_t last = 0;
  int peak = 0;
  for (std::size_t i = 0; i < kNotifySamples; ++i) {
    const int s = sample_at(*clip, i);
    if (std::abs(s) > 0) {
      first = std::min(first, i);
      last = std::max(last, i);
    }
    peak = std::max(peak, std::abs(s));
  }
  EXPECT_NEAR(static_cast<double>(first) * 1000 / 22050, 65.0, 1.0);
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
  const Row rows[] = {
      {"not RIFF", [](auto& b) { b[0] = 'X'; }, "not a RIFF/WAVE file"},
      {"8-bit", [](auto& b) { b[34] = 8; }, "not 16-bit PCM"},
      {"compressed", [](auto& b) { b[20] = 3; }, "not 16-bit PCM"},
      {"data runs past the end", [](auto& b) { b.resize(1000); }, "a chunk runs past the end of the file"},
      {"no data chunk", [](auto& b) { b.resize(36); }, "no data chunk"},
  };
  for (const auto& row : rows) {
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
    std::this_thread::sleep_for(20ms);  // a player that takes its time must not hold the caller
    samples_ = clip.samples.size();
    plays_.fetch_add(1);
    if (failure_) return tl::unexpected(*failure_);
    return {};
  }
  std::atomic<int> plays_{0};
  std::atomic<std::size_t> samples_{0};

 private:
  std::optional<std::string> failure_;
};

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(NotifySound, PlaysWithoutMakingTheCallerWait) {
  auto player = std::make_shared<CountingPlayer>();
  NotifySound sound(player);
  log::ScopedLogCapture logs;
  sound.play_injection_notify();
  EXPECT_EQ(player->plays_.load(), 0);  // still playing on the blocking pool
  ASSERT_TRUE(eventually([&] { return player->plays_.load() == 1; }));
  EXPECT_EQ(player->samples_.load(), 2 * kNotifySamples);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(logs.contains("failed to play"));
}

TEST(NotifySound, AFailureToPlayIsAWarningOfTheSoundModule) {
  auto player = std::make_shared<CountingPlayer>("Connection refused");
  NotifySound sound(player);
  log::ScopedLogCapture logs;
  sound.play_injection_notify();
  ASSERT_TRUE(eventually([&] { return logs.contains("injection notify sound failed to play", log::Level::Warn); }));
  for (const auto& r : logs.records()) {
    if (r.message == "injection notify sound failed to play") {
      EXPECT_EQ(r.target, "vozozivorize_dod::sound");
    }
  }
  EXPECT_TRUE(eventually([&] { return logs.contains("Connection refused", log::Level::Debug); }));
}

}  // namespace
}  // namespace duz::desktop
