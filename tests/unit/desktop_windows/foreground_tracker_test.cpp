/*
 * Checks how the last foreground window outside the program is remembered. track_foreground does
 * one step: it stores the handle unless there is none or it belongs to the program's own windows.
 * foreground_tracker_loop repeats that step on a thread after each wait of its source, until it is
 * stopped. The loop tests drive it with a fake clock and must see the loop asleep before they
 * advance the time, while the result is read from an atomic handle that is 0 until something is
 * stored.
 */
#include "desktop/foreground_tracker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_windows.hpp"

namespace duz::desktop {
namespace {

TEST(ForegroundTracker, StoresOnlyOutsideWindows) {
  core::LastExternalForeground last;
  // An own window may have no handle yet; that empty entry sits in the list without disturbing the
  // comparison.
  const std::vector<std::optional<WindowHandle>> own{0x400001, std::nullopt, 0x400002};
  struct Step {
    std::optional<WindowHandle> foreground;
    std::int64_t stored;
  };
  // The steps share one stored value, so 0x1200007 from the first has to survive the next three.
  for (const auto& s : std::vector<Step>{{0x1200007, 0x1200007},
                                         {0x400001, 0x1200007},  // the pill holds it: unchanged
                                         {std::nullopt, 0x1200007},
                                         {0x400002, 0x1200007},
                                         {0x1400003, 0x1400003}}) {
    track_foreground(own, s.foreground, last);
    EXPECT_EQ(last.hwnd.load(), s.stored);
  }
}

TEST(ForegroundTracker, PassesEvery150MillisecondsAndStoresNothingAfterStop) {
  FakeClock clock;
  WorkerStopFlag stop;
  fakes::FakeForegroundSource source;
  core::LastExternalForeground last;
  source.set(0x1200007);
  std::thread thread([&] { foreground_tracker_loop([] { return std::vector<std::optional<WindowHandle>>{}; }, source, last, clock, stop); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(Millis(149));
  EXPECT_EQ(last.hwnd.load(), 0);
  clock.advance(Millis(1));
  // The advance only wakes the thread; its pass still takes real time, hence a wait with a limit
  // of 5 s.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (last.hwnd.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(last.hwnd.load(), 0x1200007);
  // Asleep again means the first pass is over, so it cannot pick up the handle set next.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  source.set(0x1400003);
  // Stopping before the advance makes the loop wake with the flag set. If it looked at the source
  // first, 0x1400003 would be stored.
  stop.stop();
  clock.advance(kForegroundPeriod);
  thread.join();
  EXPECT_EQ(last.hwnd.load(), 0x1200007);
}

TEST(ForegroundTracker, APassThatASourceKnowsToBeIdleIsLeftOut) {
  // A source that hears of every change (the X11 one with a window manager) says when none came.
  struct Quiet final : ForegroundSource {
    // The window is there from the start, so a stored value of 0 proves that no pass ran.
    std::optional<WindowHandle> foreground_window() override { return 0x1200007; }
    bool wait_for_change(Clock& clock, Duration period, const WorkerStopFlag&) override {
      clock.sleep_for(period);
      // The exchange clears the flag while reading it, so one change allows one pass.
      return changed.exchange(false);
    }
    std::atomic<bool> changed{false};
  } source;
  FakeClock clock;
  WorkerStopFlag stop;
  core::LastExternalForeground last;
  std::atomic<int> listed{0};
  std::thread thread([&] {
    foreground_tracker_loop([&] { ++listed; return std::vector<std::optional<WindowHandle>>{}; }, source, last, clock, stop);
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(kForegroundPeriod);
  }
  // Waiting for the fourth sleep makes sure the third wake-up has been fully handled before the
  // counts are read.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(listed.load(), 0);
  EXPECT_EQ(last.hwnd.load(), 0);
  source.changed = true;
  clock.advance(kForegroundPeriod);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (last.hwnd.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(last.hwnd.load(), 0x1200007);
  EXPECT_EQ(listed.load(), 1);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.stop();
  clock.advance(kForegroundPeriod);
  thread.join();
}

}  // namespace
}  // namespace duz::desktop
