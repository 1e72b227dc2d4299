/*
 * Moves float samples between one writing and one reading thread without locks. push copies
 * samples in and then publishes the new `written` position; pop copies them out and then publishes
 * `read`, which frees the slots. Each half keeps a cached copy of the other's position and reloads
 * it only when the cached one shows too little room or data. Both halves share ownership of the
 * ring, so it lives until the last of them is gone.
 */
#include "audio/capture_ring.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace duz::audio {

namespace detail {
// Positions count samples written and read since creation; they only grow, so the fill is
// their difference and no slot is ever ambiguous. Each sits on its own cache line.
struct RingShared {
  // The slots are allocated once here, so push and pop never allocate.
  RingShared(std::size_t cap, std::function<void()> wake) : capacity(cap), slots(cap), reader_wake(std::move(wake)) {}
  const std::size_t capacity;
  std::vector<float> slots;
  const std::function<void()> reader_wake;
  alignas(64) std::atomic<std::size_t> written{0};
  alignas(64) std::atomic<std::size_t> read{0};
};
}  // namespace detail

std::size_t CaptureProducer::push(std::span<const float> samples) {
  if (!shared_ || samples.empty()) return 0;
  auto& ring = *shared_;
  const std::size_t write = ring.written.load(std::memory_order_relaxed);
  // A stale cached_read_ can only understate the room, because `read` only grows.
  std::size_t vacant = ring.capacity - (write - cached_read_);
  if (vacant < samples.size()) {
    // Pairs with the release store in pop: the reader has finished copying out of these slots
    // before they are overwritten.
    cached_read_ = ring.read.load(std::memory_order_acquire);
    vacant = ring.capacity - (write - cached_read_);
  }
  const std::size_t n = std::min(vacant, samples.size());
  if (n == 0) return 0;
  // With capacity 8, write at 14 and n = 5, start is 6 and first is 2: two samples fill slots 6
  // and 7, the other three go to slots 0 to 2.
  const std::size_t start = write % ring.capacity;
  const std::size_t first = std::min(n, ring.capacity - start);
  std::memcpy(ring.slots.data() + start, samples.data(), first * sizeof(float));
  if (n > first) std::memcpy(ring.slots.data(), samples.data() + first, (n - first) * sizeof(float));
  // Must follow the copies, since a reader that sees the new position reads the slots at once.
  ring.written.store(write + n, std::memory_order_release);
  // Comes after the store, so a woken reader finds the samples.
  if (ring.reader_wake) ring.reader_wake();
  return n;
}

void CaptureProducer::wake() const {
  if (shared_ && shared_->reader_wake) shared_->reader_wake();
}

std::size_t CaptureProducer::vacant() const {
  if (!shared_) return 0;
  return shared_->capacity -
         (shared_->written.load(std::memory_order_relaxed) - shared_->read.load(std::memory_order_acquire));
}

std::size_t CaptureProducer::capacity() const { return shared_ ? shared_->capacity : 0; }

std::size_t CaptureConsumer::pop(std::span<float> out) {
  if (!shared_ || out.empty()) return 0;
  auto& ring = *shared_;
  const std::size_t read = ring.read.load(std::memory_order_relaxed);
  std::size_t available = cached_write_ - read;
  if (available < out.size()) {
    cached_write_ = ring.written.load(std::memory_order_acquire);
    available = cached_write_ - read;
  }
  const std::size_t n = std::min(available, out.size());
  if (n == 0) return 0;
  const std::size_t start = read % ring.capacity;
  const std::size_t first = std::min(n, ring.capacity - start);
  std::memcpy(out.data(), ring.slots.data() + start, first * sizeof(float));
  if (n > first) std::memcpy(out.data() + first, ring.slots.data(), (n - first) * sizeof(float));
  // Hands the slots back to the writer, hence only after they were copied out.
  ring.read.store(read + n, std::memory_order_release);
  return n;
}

std::size_t CaptureConsumer::available() const {
  if (!shared_) return 0;
  return shared_->written.load(std::memory_order_acquire) - shared_->read.load(std::memory_order_relaxed);
}

CaptureRingHalves new_capture_ring(std::size_t capacity, std::function<void()> reader_wake) {
  // A capacity of 0 is raised to 1, because push and pop take positions modulo the capacity.
  auto shared = std::make_shared<detail::RingShared>(std::max<std::size_t>(capacity, 1), std::move(reader_wake));
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  return CaptureRingHalves{CaptureProducer(shared), dropped, CaptureConsumer(shared), dropped};
}

void add_dropped(const DroppedSamples& dropped, std::uint64_t n) {
  // Relaxed is enough: the count orders no other data.
  if (dropped && n > 0) dropped->fetch_add(n, std::memory_order_relaxed);
}

}  // namespace duz::audio
