/*
 * Exercises the threading primitives: channels, one-shot results, task pools, the serial queue,
 * named threads and the shared stop flag. The tests run real threads, so they assert on what a
 * receive or a join has made final, and use short sleeps only to steer the interleaving. One side
 * of a channel is closed by moving it into a variable of an inner scope. Pool tasks carry their
 * one-shot sender in a shared_ptr, and the answer received through it tells the test how far the
 * work has got.
 */
#include "util/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/log.hpp"

using namespace std::chrono_literals;

TEST(Channel, ClosesWhenLastSenderGoes) {
  auto [tx, rx] = duz::channel<int>();
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx2.send(1));
  }
  ASSERT_TRUE(tx.send(2));
  // tx2 is already gone, so this move leaves the closure holding the last sender. The sleep gives
  // the receiver time to drain 1 and 2 and block for 3.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    (void)tx.send(3);
  });  // its sender leaves with the thread's closure
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().value(), 3);
  t.join();
  // Queued values come before the end: Closed is reported only once 1, 2 and 3 have been taken and
  // no sender is left.
  auto end = rx.recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), duz::RecvError::Closed);
}

TEST(Channel, SendAfterReceiverGoneFails) {
  auto [tx, rx] = duz::channel<std::string>();
  { auto gone = std::move(rx); }
  // A channel's send fails with a text; the one-shot's send further down gives the value itself
  // back instead.
  auto r = tx.send("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sending on a closed channel");
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, TimeoutAndEmpty) {
  auto [tx, rx] = duz::channel<int>();
  // tx is still alive, so an empty channel must answer Empty or Timeout here and not Closed.
  EXPECT_EQ(rx.try_recv().error(), duz::RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(5ms).error(), duz::RecvError::Timeout);
}

// A receiver that also sleeps on something else (a ring another thread fills): a wake ends the
// wait once, a wake given before the wait is not lost, a waiting value or the channel's end wins
// and is left to be taken.
TEST(Channel, WakerEndsTheWaitWithoutAMessage) {
  using duz::WaitEnd;
  auto [tx, rx] = duz::channel<int>();
  auto waker = rx.waker();
  EXPECT_EQ(rx.wait_or_woken(5ms), WaitEnd::Timeout);
  waker.wake();  // before the receiver waits
  // The 10 s limits are reached only when the test fails; the pending wake ends the wait long
  // before.
  EXPECT_EQ(rx.wait_or_woken(10s), WaitEnd::Woken);
  EXPECT_EQ(rx.wait_or_woken(5ms), WaitEnd::Timeout);  // one wake, one end

  std::thread other([waker] {
    std::this_thread::sleep_for(10ms);
    waker.wake();
  });
  EXPECT_EQ(rx.wait_or_woken(10s), WaitEnd::Woken);
  other.join();

  // Wake and value are both pending. The value is reported first without being consumed, so
  // try_recv still finds the 4, and the wake survives to end the following wait.
  waker.wake();
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(rx.wait_or_woken(10s), WaitEnd::Value);
  EXPECT_EQ(rx.try_recv().value(), 4);
  EXPECT_EQ(rx.wait_or_woken(10s), WaitEnd::Woken);
  { auto gone = std::move(tx); }
  waker.wake();
  EXPECT_EQ(rx.wait_or_woken(10s), WaitEnd::Closed);  // a waker keeps nothing open
}

TEST(OneShot, ValueTimeoutAndClosed) {
  {
    auto [tx, rx] = duz::oneshot<std::string>();
    // A timeout does not use up the one-shot: the value sent afterwards still arrives.
    EXPECT_EQ(rx.recv_timeout(10ms).error(), duz::RecvError::Timeout);
    ASSERT_TRUE(tx.send("final text"));
    EXPECT_EQ(rx.recv_timeout(10ms).value(), "final text");
  }
  {
    auto [tx, rx] = duz::oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv().error(), duz::RecvError::Closed);
  }
  {
    auto [tx, rx] = duz::oneshot<int>();
    { auto gone = std::move(rx); }
    // With the receiver gone the error carries the unsent value, so the caller gets its 7 back.
    auto r = tx.send(7);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), 7);
  }
}

TEST(TaskPool, TasksBlockingOnEachOtherAllFinish) {
  // A chain takes 1 + 6 tasks, so 40 chains make 280, which fits the 512 given here. Each blocked
  // task can then keep its worker while the task it waits for gets another.
  duz::TaskPool pool({"stress", 512, 200ms});
  constexpr int kChains = 40;
  constexpr int kDepth = 6;
  std::atomic<int> finished{0};
  // Each chain: a task that spawns the next and blocks on its result, kDepth deep, so at
  // least kChains * kDepth tasks are blocked at once at the deepest point.
  std::function<int(int)> chain = [&](int depth) -> int {
    if (depth == 0) return 1;
    auto [tx, rx] = duz::oneshot<int>();
    // The shared_ptr keeps the closure copyable whatever the sender allows, and lets a lambda that
    // is not mutable call send through it.
    auto holder = std::make_shared<duz::OneShotSender<int>>(std::move(tx));
    pool.spawn([&, holder, depth] { (void)holder->send(chain(depth - 1)); });
    return 1 + rx.recv().value();
  };
  std::vector<duz::OneShotReceiver<int>> results;
  for (int i = 0; i < kChains; ++i) {
    auto [tx, rx] = duz::oneshot<int>();
    auto holder = std::make_shared<duz::OneShotSender<int>>(std::move(tx));
    pool.spawn([&, holder] {
      int depth = chain(kDepth);
      finished++;
      (void)holder->send(depth);
    });
    results.push_back(std::move(rx));
  }
  for (auto& rx : results) {
    auto r = rx.recv_timeout(30s);
    ASSERT_TRUE(r.has_value());
    // Depth 0 returns 1 and each of the 6 levels above adds 1, so every chain answers 7.
    EXPECT_EQ(*r, kDepth + 1);
  }
  // A task increments the counter before it sends, so once all 40 answers are in the count is
  // complete.
  EXPECT_EQ(finished.load(), kChains);
  EXPECT_GE(pool.peak_workers(), static_cast<std::size_t>(kChains));
}

TEST(TaskPool, IdleWorkersRetire) {
  duz::TaskPool pool({"retire", 8, 50ms});
  auto rx = [&] {
    auto [tx, rx] = duz::oneshot<int>();
    auto holder = std::make_shared<duz::OneShotSender<int>>(std::move(tx));
    pool.spawn([holder] { (void)holder->send(1); });
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(rx);
  }();
  EXPECT_EQ(rx.recv().value(), 1);
  // Polls for at most 200 * 10 ms = 2 s, far beyond the 50 ms idle time, and leaves as soon as the
  // last worker is gone.
  for (int i = 0; i < 200 && pool.workers() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.workers(), 0u);
}

TEST(Runtime, SpawnWithResultAndBlockingPool) {
  auto rx = duz::spawn_with_result([] { return std::string("done"); });
  EXPECT_EQ(rx.recv_timeout(5s).value(), "done");
  auto [tx, rx2] = duz::oneshot<int>();
  auto holder = std::make_shared<duz::OneShotSender<int>>(std::move(tx));
  duz::spawn_blocking([holder] { (void)holder->send(5); });
  EXPECT_EQ(rx2.recv_timeout(5s).value(), 5);
}

TEST(Threads, NamesAreShortenedAndStackSizeHonoured) {
  // Linux keeps 15 bytes of a thread name plus the terminator. Below, 14 letters and a two-byte é
  // make 16 bytes; a cut at 15 would leave half a character, so the whole é is dropped.
  EXPECT_EQ(duz::short_thread_name("velmora-audio-analysis"), "velmora-audio-a");
  EXPECT_EQ(duz::short_thread_name("short"), "short");
  EXPECT_EQ(duz::short_thread_name("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");  // never splits a character
  std::string seen;
  std::size_t stack = 0;
  // The thread inspects itself and writes seen and stack without a lock; the test reads them only
  // after join, which orders the accesses.
  auto handle = duz::spawn_thread({"velmora-raw-capture", 8u << 20}, [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(handle.has_value());
  handle->join();
  EXPECT_EQ(seen, "velmora-raw-cap");
  EXPECT_GE(stack, 8u << 20);
}

TEST(Runtime, AThrowingTaskOrThreadIsLoggedAndTheWorkerServesOn) {
  duz::log::ScopedLogCapture logs;
  duz::TaskPool pool({"throwing", 1, 10s});
  pool.spawn([] { throw std::bad_alloc(); });
  // An int has no what(), so the log can only call it an unknown exception.
  pool.spawn([] { throw 7; });
  auto [tx, rx] = duz::oneshot<int>();
  auto holder = std::make_shared<duz::OneShotSender<int>>(std::move(tx));
  // With one worker this task runs only if that worker outlived both throws, and its answer comes
  // after the two failures whose log lines are checked next.
  pool.spawn([holder] { (void)holder->send(1); });
  EXPECT_EQ(rx.recv_timeout(5s).value(), 1);  // the one worker survived both throws
  EXPECT_TRUE(logs.contains("a task of throwing failed: std::bad_alloc", duz::log::Level::Error));
  EXPECT_TRUE(logs.contains("a task of throwing failed: unknown exception", duz::log::Level::Error));

  auto thread = duz::spawn_thread({"velmora-throwing-thread"}, [] { throw std::runtime_error("no device"); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  // The log carries the full name, not the 15 bytes the system keeps.
  EXPECT_TRUE(logs.contains("thread velmora-throwing-thread failed: no device", duz::log::Level::Error));
}

TEST(SerialQueue, OneTaskAtATimeInOrderPastAThrow) {
  duz::log::ScopedLogCapture logs;
  // The pool may use 8 workers, so any serial order seen below comes from the queue and not from a
  // lack of threads.
  duz::TaskPool pool({"serial", 8, 10s});
  duz::SerialQueue queue(pool);
  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto [tx, rx] = duz::oneshot<int>();
  auto holder = std::make_shared<duz::OneShotSender<int>>(std::move(tx));
  for (int i = 0; i < 20; ++i) {
    queue.spawn([&, i] {
      int now = ++running;
      int seen = most.load();
      // Raises most to now unless it is already as high. A failed exchange reloads seen, so the
      // loop ends once another task has stored a larger value.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(1ms);  // long enough for a second worker to overlap, were there one
      {
        std::lock_guard lock(mutex);
        ran.push_back(i);
      }
      --running;
      // Thrown after the lock is released and running is back down, so tasks 8 to 19 can show that
      // the queue goes on undisturbed.
      if (i == 7) throw std::runtime_error("one bad task");
    });
  }
  // Queued last, so its answer means the 20 tasks before it have ended.
  queue.spawn([holder] { (void)holder->send(1); });
  ASSERT_EQ(rx.recv_timeout(5s).value(), 1);
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(logs.contains("a task of a serial queue failed: one bad task", duz::log::Level::Error));
}

TEST(WorkerStopFlag, SharedBetweenCopies) {
  duz::WorkerStopFlag flag;
  auto copy = flag;
  EXPECT_FALSE(copy.is_stopped());
  flag.stop();
  EXPECT_TRUE(copy.is_stopped());
}

TEST(WorkerStopFlag, StoppingRunsEveryWakeUpOnceAndEndsWaits) {
  duz::WorkerStopFlag flag;
  // The callbacks add 1, 10 and 100, so the sum shows which of them ran and how often: 11 after
  // the stop, 111 after the late registration.
  std::atomic<int> woken{0};
  flag.on_stop([&] { woken += 1; });
  auto copy = flag;
  copy.on_stop([&] { woken += 10; });
  // A wait on the clock lasts until its deadline unless the flag is set meanwhile.
  duz::FakeClock clock;
  // False means the deadline was reached, which is already so here; true means the flag was set.
  EXPECT_FALSE(flag.wait_until(clock, clock.now()));
  std::atomic<bool> ended{false};
  std::thread waiter([&] { ended = flag.wait_until(clock, clock.now() + std::chrono::hours(24)); });
  flag.stop();
  waiter.join();  // no advance of the clock: the stop alone ends the wait
  EXPECT_TRUE(ended);
  EXPECT_EQ(woken, 11);
  flag.stop();
  EXPECT_EQ(woken, 11);
  // Registered after the stop: run at once.
  flag.on_stop([&] { woken += 100; });
  EXPECT_EQ(woken, 111);
  EXPECT_TRUE(flag.wait_until(clock, clock.now() + std::chrono::hours(24)));
}
