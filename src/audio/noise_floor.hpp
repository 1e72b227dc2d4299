#pragma once
// Adaptive noise floor over per-frame RMS values: the minimum of each block of frames goes
// into a ring of the last eight block minima, and the floor moves toward the lowest of them,
// quickly when the room gets quieter (30 % of the gap per frame), slowly when it gets louder
// (2 %), and never above 0.05.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace duz::audio {

class NoiseFloorTracker {
 public:
  static constexpr std::uint64_t kFirstBlock = 3;
  static constexpr std::uint64_t kBlock = 15;
  static constexpr std::size_t kRingCapacity = 8;
  static constexpr float kRiseRate = 0.02f;
  static constexpr float kFallRate = 0.3f;
  static constexpr float kCeiling = 0.05f;

  explicit NoiseFloorTracker(float initial_floor);

  // Adds one frame value.
  void track_noise_floor(float value);
  // Remembers the ring's minimum at speech onset (none while the ring is empty).
  void record_onset_minimum();

  float floor() const { return floor_; }
  // Whether at least one block minimum is in the ring; the floor means nothing before.
  bool has_data() const { return ring_size_ > 0; }
  std::optional<float> onset_minimum() const { return onset_minimum_; }
  std::size_t ring_size() const { return ring_size_; }
  // The ring's entries, oldest first.
  float ring_at(std::size_t i) const { return ring_[(ring_start_ + i) % kRingCapacity]; }
  float block_min() const { return block_min_; }

 private:
  float ring_minimum() const;

  std::array<float, kRingCapacity> ring_{};
  std::size_t ring_start_ = 0;
  std::size_t ring_size_ = 0;
  float block_min_;
  std::uint64_t block_count_ = 0;
  float floor_;
  std::optional<float> onset_minimum_;
};

}  // namespace duz::audio
