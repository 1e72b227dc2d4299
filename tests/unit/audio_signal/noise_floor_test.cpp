/*
 * Checks how the tracker turns frame levels into a noise floor. Pushes feed a block minimum, a
 * finished block stores that minimum in a ring, and from then on the floor moves a fixed share of
 * the gap on each push. The tests steer it by push count alone: the first block closes after 3
 * pushes, later ones after 15.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio/noise_floor.hpp"

namespace duz::audio {
namespace {

TEST(NoiseFloor, FirstBlockIsThreeFramesAndMovesTheFloorAtOnce) {
  NoiseFloorTracker t(0.000025f);
  t.track_noise_floor(0.004f);
  t.track_noise_floor(0.001f);
  EXPECT_FALSE(t.has_data());
  EXPECT_EQ(t.floor(), 0.000025f);
  EXPECT_EQ(t.block_min(), 0.001f);
  t.track_noise_floor(0.002f);
  ASSERT_TRUE(t.has_data());
  EXPECT_EQ(t.ring_at(0), 0.001f);
  EXPECT_FLOAT_EQ(t.floor(), 0.0000445f);  // 0.000025 + 0.000975 × 0.02
  const float before = t.floor();
  t.track_noise_floor(0.001f);  // rises by 2 % of the gap on every push, between blocks too
  EXPECT_FLOAT_EQ(t.floor(), before + (0.001f - before) * 0.02f);
}

TEST(NoiseFloor, FallsQuicklyRisesSlowlyAndStopsAtTheCeiling) {
  NoiseFloorTracker t(0.01f);
  // Only the third push moves the floor, by 30 % of the gap: 0.01 − 0.009 × 0.3 = 0.0073.
  for (int i = 0; i < 3; ++i) t.track_noise_floor(0.001f);
  EXPECT_FLOAT_EQ(t.floor(), 0.01f + (0.001f - 0.01f) * 0.3f);

  NoiseFloorTracker loud(0.000025f);
  for (int i = 0; i < 2000; ++i) loud.track_noise_floor(0.2f);
  EXPECT_EQ(loud.floor(), 0.05f);
}

TEST(NoiseFloor, RingKeepsTheLastEightBlocksAndIgnoresNaN) {
  NoiseFloorTracker t(0.000025f);
  for (int i = 0; i < 3; ++i) t.track_noise_floor(1.0f);  // block 1: frames 1-3
  for (int b = 2; b <= 9; ++b) {
    for (int i = 0; i < 15; ++i) t.track_noise_floor(static_cast<float>(b));
  }
  ASSERT_EQ(t.ring_size(), 8u);
  EXPECT_EQ(t.ring_at(0), 2.0f);  // the ninth block evicted the first
  EXPECT_EQ(t.ring_at(7), 9.0f);

  NoiseFloorTracker n(0.000025f);
  // A NaN push still counts toward the three-frame block but does not become its minimum, so the
  // block closes with 0.003.
  n.track_noise_floor(std::numeric_limits<float>::quiet_NaN());
  n.track_noise_floor(0.003f);
  n.track_noise_floor(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(n.ring_at(0), 0.003f);
  EXPECT_FALSE(std::isnan(n.floor()));
}

TEST(NoiseFloor, OnsetMinimumIsTheRingMinimum) {
  NoiseFloorTracker t(0.000025f);
  // With an empty ring there is nothing to record, so the value stays unset.
  t.record_onset_minimum();
  EXPECT_FALSE(t.onset_minimum());
  for (float v : {0.5f, 0.4f, 0.3f}) t.track_noise_floor(v);
  for (int i = 0; i < 15; ++i) t.track_noise_floor(0.02f);
  t.record_onset_minimum();
  EXPECT_EQ(t.onset_minimum(), 0.02f);
}

}  // namespace
}  // namespace duz::audio
