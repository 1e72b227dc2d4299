/*
 * Backs the clock interface with the system's clocks and with a manual clock whose monotonic time
 * moves only through advance. The manual clock guards its two times and its count of sleepers with
 * one mutex, and its one condition variable carries news both ways: sleepers announce themselves
 * to wait_for_sleepers, and advance wakes the sleepers. The free functions turn durations into
 * unsigned milliseconds, with 0 for negative spans.
 */
#include "util/clock.hpp"

#include <limits>
#include <thread>

namespace duz {

void SystemClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(deadline); }

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

FakeClock::FakeClock(Instant start, WallTime wall_start) : now_(start), wall_(wall_start) {}

Instant FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void FakeClock::sleep_until(Instant deadline) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  // Lets wait_for_sleepers see the new count, so a caller can advance once this thread is counted.
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  changed_.notify_all();
}

void FakeClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

bool FakeClock::wait_for_sleepers(int n, Duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

// Keeps waits on a caller's own condition variable short: advance notifies only changed_, so
// Clock::wait_until must read the time again by itself.
Duration FakeClock::wait_slice(Instant) const { return std::chrono::milliseconds(1); }

std::uint64_t whole_millis(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t millis_between(Instant earlier, Instant later) {
  if (later <= earlier) return 0;
  return whole_millis(later - earlier);
}

std::uint64_t unix_millis(WallTime t) {
  return whole_millis(std::chrono::duration_cast<Duration>(t.time_since_epoch()));
}

}  // namespace duz
