#pragma once
// The asynchronous runtime: a task pool that starts another worker whenever every worker is
// busy (so a task may block on another task's result without deadlock), a separate pool for
// blocking work, detached spawning, stop flags and named long-lived threads.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "util/channel.hpp"
#include "util/clock.hpp"

namespace duz {

class TaskPool {
 public:
  struct Options {
    std::string name = "duz-worker";
    std::size_t max_workers = 512;
    Duration idle_retire = std::chrono::seconds(10);
  };
  explicit TaskPool(Options options);
  ~TaskPool();  // runs what is queued, then joins every worker
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; a new worker starts when none is idle and the bound allows it.
  void spawn(std::function<void()> task);

  std::size_t workers() const;
  std::size_t idle_workers() const;
  std::size_t peak_workers() const;

 private:
  void worker_loop();
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t peak_ = 0;
  bool shutting_down_ = false;
};

// Runs its tasks one at a time, in the order queued, on a pool's workers (it has no thread of
// its own: a worker drains it while tasks are waiting, then goes back to the pool). For work
// whose effects and answers must keep the order of the calls yet stay off the caller's thread.
class SerialQueue {
 public:
  explicit SerialQueue(TaskPool& pool);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void spawn(std::function<void()> task);

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool draining = false;
  };
  static void drain(const std::shared_ptr<State>& state);

  TaskPool& pool_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The process-wide pools, built on first use.
TaskPool& task_pool();
TaskPool& blocking_pool();

// Runs `task` detached on the task pool.
void spawn(std::function<void()> task);
// Runs `task` detached on the blocking pool (file writes, focus probes, text delivery).
void spawn_blocking(std::function<void()> task);

// Runs `fn` on the task pool; its result arrives on the one-shot receiver.
template <typename Fn>
auto spawn_with_result(Fn fn) -> OneShotReceiver<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  auto [tx, rx] = oneshot<R>();
  auto holder = std::make_shared<OneShotSender<R>>(std::move(tx));
  spawn([holder, fn = std::move(fn)]() mutable { (void)holder->send(fn()); });
  return std::move(rx);
}

// An atomic stop request shared between a background worker and whoever stops it. A worker
// that sleeps until it has something to do registers how to end its wait (a write to the
// descriptor it blocks on, a notification of its condition), so that a stop ends it at once.
class WorkerStopFlag {
 public:
  WorkerStopFlag();
  // Sets the flag, then runs every registered wake-up, once.
  void stop() const;
  bool is_stopped() const { return state_->stopped.load(); }
  // Runs `wake` when the flag is set, on the stopping thread (at once when it is set already).
  // A wake-up must not block; it may outlive the worker, so it holds what it wakes weakly.
  void on_stop(std::function<void()> wake) const;
  // Waits on `clock` until `deadline` or the stop, whichever comes first; answers is_stopped().
  bool wait_until(Clock& clock, Instant deadline) const;

 private:
  struct State {
    std::atomic<bool> stopped{false};
    std::mutex mutex;  // a plain one: the clock's condition waits take it
    std::condition_variable changed;
    std::vector<std::function<void()>> wakes;
  };
  std::shared_ptr<State> state_;
};

// Linux thread names hold 15 bytes: the full name is shortened at a character boundary.
std::string short_thread_name(std::string_view name);

struct ThreadOptions {
  std::string name;
  std::size_t stack_size = 0;  // 0: the system default
};

// A joinable thread; destroying a joinable handle detaches the thread.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&& other) noexcept;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();
  void join();
  void detach();
  bool joinable() const { return started_; }

 private:
  friend tl::expected<JoinHandle, std::string> spawn_thread(ThreadOptions, std::function<void()>);
  unsigned long thread_ = 0;
  bool started_ = false;
};

// Starts a named thread (with its stack size, when given). The error is the system's text.
tl::expected<JoinHandle, std::string> spawn_thread(ThreadOptions options, std::function<void()> body);

}  // namespace duz
