/*
 * Tests the conversion of durations to whole milliseconds, and a fake clock whose sleeping or
 * waiting threads move on when the test advances it.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace std::chrono_literals;

TEST(Clock, WholeMillisTruncateAndSaturate) {
  EXPECT_EQ(duz::whole_millis(1999us), 1u);
  // Negative spans give 0 instead of wrapping to a huge unsigned value.
  EXPECT_EQ(duz::whole_millis(-5ms), 0u);
  EXPECT_EQ(duz::whole_millis(duz::Duration::max()), static_cast<std::uint64_t>(duz::Duration::max().count() / 1000000));
  duz::Instant a{}, b = a + 250ms;
  EXPECT_EQ(duz::millis_between(a, b), 250u);
  EXPECT_EQ(duz::millis_between(b, a), 0u);
}

TEST(FakeClock, SleeperWakesOnlyWhenAdvancedPastDeadline) {
  duz::FakeClock clock;
  auto start = clock.now();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_for(500ms);
    woke = true;
  });
  // The sleeper must be registered before the clock moves; otherwise its 500 ms would count from a
  // later start.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(499ms);
  // Real time, to let a thread that woke too early show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  clock.advance(1ms);
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.now() - start, 500ms);
}

TEST(FakeClock, ConditionWaitTimesOutOnFakeTime) {
  duz::FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  bool result = true;
  std::thread t([&] {
    std::unique_lock lock(m);
    // The predicate is never true, so only the timeout can end this wait, with false.
    result = clock.wait_until(cv, lock, clock.now() + 5s, [] { return false; });
    done = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(done.load());
  clock.advance(5s);
  t.join();
  EXPECT_FALSE(result);
}
