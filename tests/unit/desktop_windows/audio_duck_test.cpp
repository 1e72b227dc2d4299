/*
 * Runs AudioDuck against a fake volume control and a shared app state. A duck reads the output's
 * channel levels, writes 30 % of each and leaves the earlier levels in the state together with the
 * output's name; a restore writes those levels back to that output and clears the entry. The saved
 * entry is also what tells a later duck that the volume is already lowered, so most tests check it
 * beside the channel levels. The last test calls both operations from two threads to show that
 * reading, saving and lowering act as one step.
 */
#include "desktop/audio_duck.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_volume.hpp"
#include "util/log.hpp"

namespace duz::desktop {
namespace {

constexpr std::uint32_t kFull = 65536;  // 100 %
// The cast truncates, so adding 0.5 rounds to the nearest step: pct(24) is 15728.64 and becomes
// 15729.
constexpr std::uint32_t pct(double p) { return static_cast<std::uint32_t>(p * kFull / 100 + 0.5); }

struct DuckFixture : ::testing::Test {
  std::shared_ptr<fakes::FakeVolumeControl> volume = std::make_shared<fakes::FakeVolumeControl>();
  core::SharedAppState state;
  // Must stay below volume, because members are initialised in the order they are declared.
  AudioDuck duck{volume};
  std::optional<DuckedVolume> saved() { return state.lock_quiet()->ducked_volume; }
};

TEST_F(DuckFixture, LowersEachChannelAndRestoresTheSavedLevels) {
  struct Case {
    std::vector<std::uint32_t> before;
    std::vector<std::uint32_t> ducked;
  };
  // Each channel is scaled by itself and rounded: 80 % is 52429, 30 % of that is 15728.7, and the
  // expected pct(24) is 15729.
  for (const auto& c : std::vector<Case>{{{pct(50), pct(50)}, {pct(15), pct(15)}},
                                         {{pct(80), pct(40)}, {pct(24), pct(12)}},  // the balance stays
                                         {{0}, {0}},
                                         {{pct(130), pct(130)}, {pct(39), pct(39)}}}) {  // above 100 % comes back whole
    volume->add_output("speakers", c.before);
    duck.duck(state);
    EXPECT_EQ(volume->channels("speakers"), c.ducked);
    ASSERT_TRUE(saved());
    EXPECT_EQ(*saved(), (DuckedVolume{"speakers", c.before}));
    duck.restore(state);
    EXPECT_EQ(volume->channels("speakers"), c.before);
    // The next case depends on this, since a leftover entry would make its duck keep the old
    // levels.
    EXPECT_FALSE(saved());
  }
}

TEST_F(DuckFixture, ASecondDuckKeepsTheFirstLevelAndRestoreWithoutDuckTouchesNothing) {
  volume->add_output("speakers", {pct(50)});
  duck.restore(state);
  EXPECT_EQ(volume->calls(), 0);
  duck.duck(state);
  // Lowering again from 15 % would give 4.5 % and save 15 % as the level to return to.
  duck.duck(state);
  EXPECT_EQ(volume->channels("speakers"), std::vector<std::uint32_t>{pct(15)});
  EXPECT_EQ(saved()->channels, std::vector<std::uint32_t>{pct(50)});
  // The user's change while lowered is overwritten by the level saved at duck time.
  (void)volume->set_output_volume({"speakers", {pct(90)}});
  duck.restore(state);
  EXPECT_EQ(volume->channels("speakers"), std::vector<std::uint32_t>{pct(50)});
}

TEST_F(DuckFixture, RestoresTheOutputThatWasDuckedAfterTheDefaultChanged) {
  volume->add_output("speakers", {pct(50)});
  volume->add_output("headset", {pct(70)});
  volume->set_default("speakers");
  duck.duck(state);
  volume->set_default("headset");
  // The saved name picks the output. Going by the current default would set the headset to 50 %
  // and leave the speakers lowered.
  duck.restore(state);
  EXPECT_EQ(volume->channels("speakers"), std::vector<std::uint32_t>{pct(50)});
  EXPECT_EQ(volume->channels("headset"), std::vector<std::uint32_t>{pct(70)});
}

TEST_F(DuckFixture, FailuresAreLoggedAndLeaveTheStateAsTheRulesSay) {
  log::ScopedLogCapture logs;
  volume->add_output("speakers", {pct(50)});
  volume->fail_reads("Connection refused");
  duck.duck(state);
  EXPECT_TRUE(logs.contains("audio duck skipped: Connection refused", log::Level::Warn));
  EXPECT_FALSE(saved());

  volume->fail_reads(std::nullopt);
  volume->fail_writes("Access denied");
  // Now the levels can be read but not lowered. Nothing may stay saved, or the duck that follows
  // would take the output for already lowered.
  duck.duck(state);
  EXPECT_TRUE(logs.contains("audio duck: could not lower volume: Access denied", log::Level::Warn));
  EXPECT_FALSE(saved());

  volume->fail_writes(std::nullopt);
  // This duck succeeds, so that the restore below has an entry to fail on.
  duck.duck(state);
  volume->fail_writes("No such entity");
  duck.restore(state);
  EXPECT_TRUE(logs.contains("audio duck: could not restore volume: No such entity", log::Level::Warn));
  EXPECT_FALSE(saved());  // forgotten: not tried again
}

TEST_F(DuckFixture, TwoRacingDucksNeverSaveTheLoweredLevel) {
  volume->add_output("speakers", {pct(50), pct(50)});
  for (int round = 0; round < 300; ++round) {
    std::thread a([&] { duck.duck(state); });
    std::thread b([&] { duck.duck(state); });
    a.join();
    b.join();
    // Whichever thread comes second must find the entry of the first; had it read the volume in
    // between, 15 % would be saved here.
    ASSERT_EQ(saved()->channels, (std::vector<std::uint32_t>{pct(50), pct(50)})) << "round " << round;
    ASSERT_EQ(volume->channels("speakers"), (std::vector<std::uint32_t>{pct(15), pct(15)})) << "round " << round;
    std::thread c([&] { duck.restore(state); });
    // Both orders are legal. Restore first leaves the output lowered again; duck first changes
    // nothing and the restore then raises it. The extra restore after the joins brings both to 50
    // % with no entry, which the next round starts from.
    std::thread d([&] { duck.duck(state); });
    c.join();
    d.join();
    duck.restore(state);
    ASSERT_EQ(volume->channels("speakers"), (std::vector<std::uint32_t>{pct(50), pct(50)})) << "round " << round;
  }
}

}  // namespace
}  // namespace duz::desktop
