#include "desktop/pill_hit_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fake_windows.hpp"
#include "util/log.hpp"

namespace duz::desktop {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Waits (in real time, 5 s at most) for what another thread does.
template <typename Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(HitRect, InsideTestKeepsLeftAndTopEdgesOnly) {
  const HitRect r{10, 20, 30, 40};
  struct Case {
    double x, y;
    bool inside;
  };
  for (const auto& c : std::vector<Case>{{10, 20, true},
                                         {39.999, 59.999, true},
                                         {40, 30, false},   // right edge
                                         {20, 60, false},   // bottom edge
                                         {9.999, 30, false},
                                         {kNaN, 30, false},
                                         {20, kNaN, false}}) {
    EXPECT_EQ(hit_rect_contains(r, c.x, c.y), c.inside) << c.x << "," << c.y;
  }
  EXPECT_TRUE(hit_list_contains(std::nullopt, -5, -5));  // before any report: clickable everywhere
  EXPECT_FALSE(hit_list_contains(std::vector<HitRect>{}, 15, 25));
  EXPECT_TRUE(hit_list_contains(std::vector<HitRect>{{0, 0, 1, 1}, r}, 15, 25));
}

TEST(InputRegion, HoldsThePixelsTheInsideTestAccepts) {
  EXPECT_EQ(input_region({{1.5, 2.0, 3.0, 4.0}}), (std::vector<InputRect>{{2, 2, 3, 4}}));
  EXPECT_EQ(input_region({{0, 0, 10, 5}, {0.2, 0, 0.5, 1}}), (std::vector<InputRect>{{0, 0, 10, 5}}));  // no pixel: left out
  EXPECT_EQ(input_region({{-1e9, 0, 2e9, 1}}), (std::vector<InputRect>{{-32768, 0, 65535, 1}}));
  // Every pixel of a region passes the inside test and its neighbours outside do not.
  HitRect r{3.25, 7.75, 4.5, 2.0};
  auto region = input_region({r});
  ASSERT_EQ(region.size(), 1u);
  const auto& p = region[0];
  for (int x = p.x - 1; x <= p.x + p.width; ++x) {
    for (int y = p.y - 1; y <= p.y + p.height; ++y) {
      bool in_region = x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height;
      EXPECT_EQ(in_region, hit_rect_contains(r, x, y)) << x << "," << y;
    }
  }
}

struct HitTestFixture : ::testing::Test {
  fakes::FakePillInput input;
  core::HitRegions regions;
  core::DismissArm arm;
  int outside_clicks = 0;
  std::atomic<int> ticks{0};  // the loop's thread counts them in the loop tests
  PillHitTest loop{input, {[this] { ++outside_clicks; }, [this] { ++ticks; }}};
  static constexpr WindowHandle kPill = 0x400001;

  void pass() { loop.pass(kPill, regions, arm); }
  void report(std::optional<std::vector<HitRect>> list) { *regions.lock_quiet() = std::move(list); }
  void cursor(double x, double y, bool down) {
    std::lock_guard lock(input.mutex);
    input.cursor = {x, y, down};
  }
  void visible(bool v) {
    std::lock_guard lock(input.mutex);
    input.pill.visible = v;
  }
  std::size_t applied() {
    std::lock_guard lock(input.mutex);
    return input.regions.size();
  }
};

TEST_F(HitTestFixture, AppliesTheRegionWhenUnsetOrChanged) {
  pass();
  ASSERT_EQ(applied(), 1u);
  EXPECT_FALSE(input.regions[0]);  // no list yet: the whole window takes clicks
  pass();
  EXPECT_EQ(applied(), 1u);
  report(std::vector<HitRect>{});
  pass();
  ASSERT_EQ(applied(), 2u);
  EXPECT_EQ(input.regions[1], std::vector<InputRect>{});  // an empty list: click-through everywhere
  report(std::vector<HitRect>{{10, 10, 20, 20}});
  pass();
  pass();
  ASSERT_EQ(applied(), 3u);
  EXPECT_EQ(input.regions[2], (std::vector<InputRect>{{10, 10, 20, 20}}));
  // Hidden and shown again: applied again although nothing changed.
  visible(false);
  pass();
  EXPECT_FALSE(loop.region_applied());
  visible(true);
  pass();
  EXPECT_EQ(applied(), 4u);
  // No window, or an unreadable one: nothing is asked.
  loop.pass(std::nullopt, regions, arm);
  EXPECT_EQ(applied(), 4u);
  // Unarmed, the cursor is never read: the region alone decides where clicks go.
  EXPECT_EQ(input.pointer_reads, 0);
}

TEST_F(HitTestFixture, AnUnreadableCursorHoldsBackOnlyArmedPasses) {
  input.pointer_error = "the pointer is on another screen";
  pass();
  EXPECT_EQ(applied(), 1u);
  report(std::vector<HitRect>{{0, 0, 50, 20}});
  arm.armed = true;
  pass();
  EXPECT_EQ(applied(), 1u);
  input.pointer_error.reset();
  pass();
  EXPECT_EQ(applied(), 2u);
}

TEST_F(HitTestFixture, AFailedRegionIsLoggedAndRetriedOnEveryPass) {
  log::ScopedLogCapture logs;
  input.region_error = "BadWindow (invalid Window parameter)";
  pass();
  pass();
  EXPECT_EQ(logs.count("pill hit-test: set_ignore_cursor_events failed: BadWindow (invalid Window parameter)"), 2u);
  input.region_error.reset();
  pass();
  EXPECT_EQ(applied(), 1u);
}

TEST_F(HitTestFixture, OneOutsideClickPerHeldPressWhileArmed) {
  report(std::vector<HitRect>{{0, 0, 50, 20}});  // window-relative; the pill sits at (100, 200)
  arm.armed = true;
  cursor(100 + 60, 200 + 5, true);  // outside
  pass();
  pass();
  pass();
  EXPECT_EQ(outside_clicks, 1);
  cursor(160, 205, false);
  pass();
  cursor(160, 205, true);
  pass();
  EXPECT_EQ(outside_clicks, 2);
  cursor(110, 205, false);
  pass();
  cursor(110, 205, true);  // inside a painted rectangle: never
  pass();
  EXPECT_EQ(outside_clicks, 2);
  // Disarmed: nothing, and the held button is forgotten, so arming during a hold reports it.
  arm.armed = false;
  cursor(160, 205, true);
  pass();
  EXPECT_EQ(outside_clicks, 2);
  arm.armed = true;
  pass();
  EXPECT_EQ(outside_clicks, 3);
}

TEST_F(HitTestFixture, TheWatchdogRunsOnEverySixtiethVisiblePass) {
  for (int i = 0; i < 59; ++i) pass();
  EXPECT_EQ(ticks.load(), 0);
  visible(false);
  for (int i = 0; i < 10; ++i) pass();  // hidden passes do not count
  visible(true);
  pass();
  EXPECT_EQ(ticks.load(), 1);
  for (int i = 0; i < 60; ++i) pass();
  EXPECT_EQ(ticks.load(), 2);
}

TEST_F(HitTestFixture, TheLoopPassesEvery33MillisecondsOnTheClockUntilStopped) {
  arm.armed = true;  // so that every pass reads the cursor
  FakeClock clock;
  WorkerStopFlag stop;
  std::thread thread([&] { pill_hit_test_loop(loop, [] { return std::optional<WindowHandle>(kPill); }, regions, arm, clock, stop); });
  auto reads = [&] {
    std::lock_guard lock(input.mutex);
    return input.pointer_reads;
  };
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(kHitTestPeriod - Millis(1));
    EXPECT_EQ(reads(), i - 1);
    clock.advance(Millis(1));
    ASSERT_TRUE(eventually([&] { return reads() == i; }));
  }
  // Only a sleeping loop is woken by the advance; one still on its way would sleep for good.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.stop();
  clock.advance(kHitTestPeriod);
  thread.join();
  EXPECT_EQ(input.pointer_reads, 3);
}

TEST_F(HitTestFixture, AnIdlePillRestsUntilThePageChangesSomethingOrTheWatchdogIsDue) {
  FakeClock clock;
  WorkerStopFlag stop;
  std::atomic<bool> ended{false};
  std::thread thread([&] {
    pill_hit_test_loop(loop, [] { return std::optional<WindowHandle>(kPill); }, regions, arm, clock, stop);
    ended = true;
  });
  auto passes = [&] {
    std::lock_guard lock(input.mutex);
    return input.placement_reads;
  };
  // Moves the clock in 33 ms steps, giving the loop a moment of real time after each.
  auto run_for = [&](Millis total) {
    for (Millis t{0}; t < total; t += kHitTestPeriod) {
      clock.advance(kHitTestPeriod);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kHitTestPeriod);
  ASSERT_TRUE(eventually([&] { return applied() == 1u; }));
  run_for(Millis(660));  // twenty passes' time: the loop rests
  EXPECT_EQ(passes(), 1);
  // A new list wakes it: applied one period later.
  report(std::vector<HitRect>{{0, 0, 50, 20}});
  regions.changes.note();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kHitTestPeriod);
  ASSERT_TRUE(eventually([&] { return applied() == 2u; }));
  // Arming wakes it too, and from then on it passes every period (the cursor is read).
  arm.armed = true;
  regions.changes.note();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kHitTestPeriod);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(input.mutex);
    return input.pointer_reads >= 1;
  }));
  arm.armed = false;
  regions.changes.note();
  // Resting, the watchdog still runs about every 60 periods of the pill being shown.
  const int before = passes();
  ticks = 0;
  run_for(Millis(60 * 33 * 2 + 100));
  // (A loaded machine may let the loop miss some of the clock's steps, hence the range.)
  EXPECT_TRUE(eventually([&] { return ticks.load() >= 1; }));
  EXPECT_LE(ticks.load(), 3);
  EXPECT_LE(passes() - before, 8);
  // A resting loop sees the stop when its rest ends.
  stop.stop();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); !ended && std::chrono::steady_clock::now() < end;) {
    run_for(kHitTestPeriod);
  }
  EXPECT_TRUE(ended);
  thread.join();
}

}  // namespace
}  // namespace duz::desktop
