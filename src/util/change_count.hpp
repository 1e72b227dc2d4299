#pragma once
// A count of changes that a worker sleeps on until the next one comes: whoever changes what the
// worker reads notes it, and the worker waits (on its clock, so that tests drive the time) for
// the count to move past what it has seen, or for a deadline.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/clock.hpp"

namespace duz {

class ChangeCount {
 public:
  void note() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits on `clock` until the count is no longer `seen` or `deadline` has passed (never, for
  // Instant::max()); the count.
  std::uint64_t wait(Clock& clock, std::uint64_t seen, Instant deadline) {
    std::unique_lock lock(mutex_);
    clock.wait_until(changed_, lock, deadline, [&] { return count_ != seen; });
    return count_;
  }

 private:
  std::mutex mutex_;  // a plain one: the clock's condition waits take it; nothing runs under it
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

}  // namespace duz
