#pragma once
// Monotonic and wall time behind one interface, so that timers, poll periods and time-outs
// can be driven by a fake clock in tests instead of real sleeps.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace duz {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Returns at `deadline` on this clock's time line.
  virtual void sleep_until(Instant deadline) = 0;
  void sleep_for(Duration d) { sleep_until(now() + d); }
  // Waits on `cv` (whose mutex `lock` holds) until `pred` holds or `deadline` passes on this
  // clock (Instant::max(): no deadline); answers pred(). A fake clock wakes the wait when it is
  // advanced.
  template <typename Pred>
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline, Pred pred);

 protected:
  // How long a real wait may last before the clock is read again (a fake clock keeps it short).
  virtual Duration wait_slice(Instant deadline) const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(Instant deadline) override;

 protected:
  Duration wait_slice(Instant deadline) const override { return deadline - now(); }
};

// The process's clock: the system clock unless a test put another in its place.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Sleepers wake as soon as an advance reaches them.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant start = Instant{} + std::chrono::hours(1),
                     WallTime wall_start = WallTime{} + std::chrono::seconds(1'800'000'000));
  Instant now() const override;
  WallTime wall_now() const override;
  void sleep_until(Instant deadline) override;
  void advance(Duration d);
  void set_wall(WallTime wall);
  // Blocks (in real time, at most `limit`) until `n` threads are sleeping on this clock.
  bool wait_for_sleepers(int n, Duration limit = std::chrono::seconds(10)) const;
  int sleepers() const;

 protected:
  Duration wait_slice(Instant deadline) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Instant now_;
  WallTime wall_;
  int sleepers_ = 0;
};

// Whole milliseconds, truncated, saturating at the largest 64-bit value; negative gives 0.
std::uint64_t whole_millis(Duration d);
std::uint64_t millis_between(Instant earlier, Instant later);
// Unix milliseconds of a wall time (0 before the epoch).
std::uint64_t unix_millis(WallTime t);

template <typename Pred>
bool Clock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline, Pred pred) {
  // No deadline: only a notification can end the wait, whichever clock is asked.
  if (deadline == Instant::max()) {
    cv.wait(lock, pred);
    return true;
  }
  while (!pred()) {
    if (now() >= deadline) return pred();
    cv.wait_for(lock, wait_slice(deadline));
  }
  return true;
}

}  // namespace duz
