#pragma once
// The lock-free single-producer, single-consumer ring that carries mono samples at the
// device's rate from the capture thread to the analysis thread. A push stores what fits
// and never blocks or overwrites unread samples; the caller counts what did not fit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace duz::audio {

inline constexpr std::size_t kCaptureRingCapacity = 96000;

// The ring's count of samples that did not fit, shared by the producer side and the engine.
using DroppedSamples = std::shared_ptr<std::atomic<std::uint64_t>>;

namespace detail {
struct RingShared;
}

// The writing half: exactly one thread owns it.
class CaptureProducer {
 public:
  CaptureProducer() = default;
  // Stores the oldest samples of `samples` in the vacant slots, in order; answers how many.
  std::size_t push(std::span<const float> samples);
  std::size_t vacant() const;
  std::size_t capacity() const;
  // Runs the ring's reader wake-up without storing anything (the stream has failed).
  void wake() const;
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend struct CaptureRingHalves new_capture_ring(std::size_t, std::function<void()>);
  explicit CaptureProducer(std::shared_ptr<detail::RingShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::RingShared> shared_;
  std::size_t cached_read_ = 0;
};

// The reading half: exactly one thread owns it.
class CaptureConsumer {
 public:
  CaptureConsumer() = default;
  // Moves up to out.size() of the oldest samples into `out`; answers how many.
  std::size_t pop(std::span<float> out);
  std::size_t available() const;
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend struct CaptureRingHalves new_capture_ring(std::size_t, std::function<void()>);
  explicit CaptureConsumer(std::shared_ptr<detail::RingShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::RingShared> shared_;
  std::size_t cached_write_ = 0;
};

struct CaptureRingHalves {
  CaptureProducer producer;
  DroppedSamples producer_dropped;
  CaptureConsumer consumer;
  DroppedSamples consumer_dropped;  // a second handle on the same counter
};

// A fresh ring with a fresh dropped-sample counter at 0. Never fails. `reader_wake`, when
// given, runs on the writing thread after every push that stored samples, so that the reader
// can sleep until there is something to read; it must not allocate or wait for long.
CaptureRingHalves new_capture_ring(std::size_t capacity = kCaptureRingCapacity,
                                   std::function<void()> reader_wake = {});

// Adds `n` to the counter with one atomic add (nothing for 0).
void add_dropped(const DroppedSamples& dropped, std::uint64_t n);

}  // namespace duz::audio
