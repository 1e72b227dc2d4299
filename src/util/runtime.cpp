/*
 * Runs work on pooled and named threads, and keeps an exception in one piece of work from ending
 * the process. TaskPool hands queued tasks to detached workers that it counts instead of joining,
 * and starts them through spawn_thread. SerialQueue keeps its own order by having at most one
 * drain job at a time on a pool. WorkerStopFlag shares one state among its copies, so a stop
 * through one copy is seen by the others.
 */
#include "util/runtime.hpp"

#include <pthread.h>

#include <cstring>

#include "util/log.hpp"
#include "util/unicode.hpp"

namespace duz {
namespace {
constexpr std::string_view kTarget = "vozozivorize_dod::runtime";

// Runs `body`, logging what it throws instead of letting it end the process: a task or a
// thread that fails must cost only its own work. Its locks were released on the way out.
template <typename Body>
void run_logging_exceptions(std::string_view what, std::string_view name, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    DUZ_ERROR(kTarget, "{} {} failed: {}", what, name, e.what());
  } catch (...) {
    DUZ_ERROR(kTarget, "{} {} failed: unknown exception", what, name);
  }
}
}  // namespace

WorkerStopFlag::WorkerStopFlag() : state_(std::make_shared<State>()) {}

void WorkerStopFlag::stop() const {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped.store(true);
    // Taking the list under the lock makes each wake-up run once, even if stop() is called again.
    // They run after the lock is released, so a wake-up may itself use this flag without deadlock.
    wakes.swap(state_->wakes);
  }
  state_->changed.notify_all();
  for (auto& wake : wakes) wake();
}

void WorkerStopFlag::on_stop(std::function<void()> wake) const {
  {
    std::lock_guard lock(state_->mutex);
    // The check shares a lock with stop()'s swap, so no wake-up is lost: it is either in the list
    // stop() takes, or it sees the flag set and runs below.
    if (!state_->stopped.load()) {
      state_->wakes.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

bool WorkerStopFlag::wait_until(Clock& clock, Instant deadline) const {
  std::unique_lock lock(state_->mutex);
  return clock.wait_until(state_->changed, lock, deadline, [&] { return state_->stopped.load(); });
}

TaskPool::TaskPool(Options options) : options_(std::move(options)) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  shutting_down_ = true;
  work_ready_.notify_all();
  // Workers are detached, so their count stands in for a join. They leave only once the queue is
  // empty, so queued tasks still run first.
  all_gone_.wait(lock, [&] { return workers_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // Every queued task must find a worker of its own, or a task that blocks on a queued one
  // could wait forever.
  bool need_worker = idle_ < queue_.size() && workers_ < options_.max_workers;
  // An idle worker suffices only if there is one for each queued task: with two idle, a third
  // queued task starts another worker (2 < 3). A woken worker counts as idle until it takes its
  // task, so both numbers drop together. At the bound, the task waits for a worker to come free.
  if (!need_worker) {
    work_ready_.notify_one();
    return;
  }
  // Counted before the thread exists, so concurrent calls respect the bound and the destructor
  // waits for a worker that is still starting.
  ++workers_;
  peak_ = std::max(peak_, workers_);
  work_ready_.notify_one();
  lock.unlock();
  auto started = spawn_thread({options_.name, 0}, [this] { worker_loop(); });
  if (!started) {
    lock.lock();
    --workers_;
    DUZ_ERROR(kTarget, "could not start a worker for {}: {}", options_.name, started.error());
    work_ready_.notify_one();
    return;
  }
  started->detach();
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool got = work_ready_.wait_for(lock, options_.idle_retire, [&] { return !queue_.empty() || shutting_down_; });
    --idle_;
    // The wait gives false only when the idle time passes with nothing queued, which retires the
    // worker. During shutdown a worker goes on until the queue is empty.
    if (queue_.empty() && (shutting_down_ || !got)) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Tasks run without the lock, so they can spawn on this same pool.
    lock.unlock();
    run_logging_exceptions("a task of", options_.name, [&] {
      task();
      task = nullptr;  // release captures before taking the lock again
    });
    // A task that threw skipped the reset above; this drops its captures, still outside the lock.
    task = nullptr;
    lock.lock();
  }
  --workers_;
  // Notified with the lock held, so the destructor cannot finish and free the condition variable
  // while this call is using it.
  if (workers_ == 0) all_gone_.notify_all();
}

std::size_t TaskPool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::size_t TaskPool::idle_workers() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t TaskPool::peak_workers() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

SerialQueue::SerialQueue(TaskPool& pool) : pool_(pool) {}

void SerialQueue::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    // The running drain will reach the new task; a second one would let two tasks overlap.
    if (state_->draining) return;
    state_->draining = true;
  }
  // The job holds the state and not the queue object, so tasks already queued still run after the
  // SerialQueue is gone.
  pool_.spawn([state = state_] { drain(state); });
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state->mutex);
      // Emptiness is tested and `draining` cleared under one lock, so a concurrent spawn() either
      // has its task seen here or finds the flag clear and starts a new drain.
      if (state->queue.empty()) {
        state->draining = false;
        return;
      }
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // A task that throws costs its own work only; the ones behind it still run.
    run_logging_exceptions("a task of", "a serial queue", [&] {
      task();
      task = nullptr;
    });
  }
}

TaskPool& task_pool() {
  // Never destroyed: detached tasks may still run while static destructors do.
  static TaskPool* pool = new TaskPool({"duz-task", 512, std::chrono::seconds(10)});
  return *pool;
}

// Has its own bound of 512 workers, so blocking work that fills it leaves the task pool's workers
// free. Like that pool, it is never destroyed.
TaskPool& blocking_pool() {
  static TaskPool* pool = new TaskPool({"duz-blocking", 512, std::chrono::seconds(10)});
  return *pool;
}

void spawn(std::function<void()> task) { task_pool().spawn(std::move(task)); }
void spawn_blocking(std::function<void()> task) { blocking_pool().spawn(std::move(task)); }

std::string short_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t end = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto d = unicode::decode_at(name, i);
    // Stops before a character that would cross the limit: after 14 one-byte characters, a
    // two-byte one would reach 16, so 14 bytes are kept.
    if (i + d.length > kMax) break;
    i += d.length;
    end = i;
  }
  return std::string(name.substr(0, end));
}

JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(std::exchange(other.thread_, 0)), started_(std::exchange(other.started_, false)) {}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    // The thread held so far is let go and keeps running; without the self-check, assigning a
    // handle to itself would detach its own thread.
    detach();
    thread_ = std::exchange(other.thread_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

JoinHandle::~JoinHandle() { detach(); }

void JoinHandle::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(thread_), nullptr);
  // Cleared so that the destructor does not detach a thread that is already joined.
  started_ = false;
}

void JoinHandle::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(thread_));
  started_ = false;
}

namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  std::string short_name = short_thread_name(start->name);
  // Linux refuses a name longer than 15 bytes outright, hence the shortened one here; failures are
  // logged under the full name.
  pthread_setname_np(pthread_self(), short_name.c_str());
  run_logging_exceptions("thread", start->name, [&] { start->body(); });
  return nullptr;
}
}  // namespace

tl::expected<JoinHandle, std::string> spawn_thread(ThreadOptions options, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return tl::unexpected(std::string(std::strerror(rc)));
    }
  }
  std::string short_name = short_thread_name(options.name);
  if (short_name.size() != options.name.size()) {
    DUZ_DEBUG(kTarget, "thread \"{}\" runs as \"{}\"", options.name, short_name);
  }
  // On the heap because it must outlive this call; thread_main takes ownership and frees it when
  // the thread ends.
  auto* start = new ThreadStart{std::move(options.name), std::move(body)};
  pthread_t thread{};
  int rc = pthread_create(&thread, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno. No thread took `start`, so it
  // is freed here.
  if (rc != 0) {
    delete start;
    return tl::unexpected(std::string(std::strerror(rc)));
  }
  JoinHandle handle;
  handle.thread_ = static_cast<unsigned long>(thread);
  handle.started_ = true;
  return handle;
}

const char* recv_error_text(RecvError e) {
  switch (e) {
    case RecvError::Closed: return "channel closed";
    case RecvError::Timeout: return "timed out";
    case RecvError::Empty: return "channel empty";
  }
  return "receive failed";
}

}  // namespace duz
