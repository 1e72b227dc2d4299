/*
 * Folds frame values into block minima and pulls the floor toward the lowest one still in the
 * ring.
 */
#include "audio/noise_floor.hpp"

#include <cmath>
#include <limits>

namespace duz::audio {

NoiseFloorTracker::NoiseFloorTracker(float initial_floor)
    : block_min_(std::numeric_limits<float>::infinity()), floor_(initial_floor) {}

float NoiseFloorTracker::ring_minimum() const {
  float m = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < ring_size_; ++i) {
    const float v = ring_at(i);
    if (!std::isnan(v) && v < m) m = v;
  }
  return m;
}

void NoiseFloorTracker::track_noise_floor(float value) {
  if (value < block_min_) block_min_ = value;  // false for not-a-number
  ++block_count_;
  if (block_count_ >= (ring_size_ == 0 ? kFirstBlock : kBlock)) {
    if (ring_size_ == kRingCapacity) {
      // Overwrites the oldest entry; moving the start on makes it the newest.
      ring_[ring_start_] = block_min_;
      ring_start_ = (ring_start_ + 1) % kRingCapacity;
    } else {
      ring_[(ring_start_ + ring_size_) % kRingCapacity] = block_min_;
      ++ring_size_;
    }
    block_min_ = std::numeric_limits<float>::infinity();
    block_count_ = 0;
  }
  if (ring_size_ > 0) {
    const float d = ring_minimum() - floor_;
    // With floor 0.02 and minimum 0.01 the gap is -0.01, so the floor drops to 0.017.
    floor_ = floor_ + d * (d < 0.0f ? kFallRate : kRiseRate);
    // A block without a usable value stores infinity; if the ring holds nothing else, this brings
    // the floor back to the ceiling.
    floor_ = std::fmin(floor_, kCeiling);
  }
}

void NoiseFloorTracker::record_onset_minimum() {
  if (ring_size_ == 0) {
    onset_minimum_.reset();
  } else {
    onset_minimum_ = ring_minimum();
  }
}

}  // namespace duz::audio
