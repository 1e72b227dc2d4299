#pragma once
// run_bounded, declared in updater.hpp.
#include <condition_variable>
#include <mutex>

namespace duz::account {

template <typename T>
std::optional<T> run_bounded(Clock& clock, Duration bound, std::function<T(const WorkerStopFlag&)> work) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
  };
  // The bound runs from before the work starts.
  const Instant deadline = clock.now() + bound;
  auto slot = std::make_shared<Slot>();
  WorkerStopFlag cancel;
  spawn([slot, cancel, work = std::move(work)] {
    T value = work(cancel);
    {
      std::lock_guard lock(slot->mutex);
      slot->value = std::move(value);
    }
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  if (!clock.wait_until(slot->done, lock, deadline, [&] { return slot->value.has_value(); })) {
    cancel.stop();
    return std::nullopt;
  }
  return std::move(slot->value);
}

}  // namespace duz::account
