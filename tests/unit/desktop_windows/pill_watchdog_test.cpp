/*
 * Runs PillWatchdog over a fake window stack that can report a covering window, refuse
 * transparency or fail a raise. What the watchdog does on a run depends on the event and on its
 * memory of earlier runs, so the tests make sequences of runs and count the raises and log lines.
 * The last test calls the decision function directly to reach counter values that would take long
 * to build up.
 */
#include "desktop/pill_watchdog.hpp"

#include <gtest/gtest.h>

#include "fake_windows.hpp"

namespace duz::desktop {
namespace {

struct WatchdogFixture : ::testing::Test {
  fakes::FakePillStack stack;
  PillWatchdog watchdog{stack};
  // Capturing from trace upwards lets the tests see debug lines too, and makes an empty record
  // mean silence at every level.
  log::ScopedLogCapture logs{log::Filter::parse("trace")};
  static constexpr WindowHandle kPill = 0x400001;
  void run(PillEvent e = PillEvent::Tick) { watchdog.run(kPill, e); }
};

TEST_F(WatchdogFixture, ACoveredPillIsRaisedThriceThenOnceAMinute) {
  stack.covering = "XTerm";
  // Runs 1 to 3 raise; run 4 escalates without raising; the next raise is 30 runs after run 3.
  std::vector<int> raised_on;
  for (int i = 1; i <= 70; ++i) {
    int before = stack.raises;
    run();
    if (stack.raises > before) raised_on.push_back(i);
  }
  // The slow phase counts from the last raise: 3 + 30 = 33 and 33 + 30 = 63. The next would be run
  // 93, beyond this loop.
  EXPECT_EQ(raised_on, (std::vector<int>{1, 2, 3, 33, 63}));
  EXPECT_EQ(logs.count("pill is covered by a window of class XTerm (seen on Tick); raising it"), 1u);
  EXPECT_EQ(logs.count("pill is still covered by a window of class XTerm after 3 raises; raising it once a minute from now on"), 1u);
  EXPECT_EQ(logs.count("pill is still covered, now by a window of class XTerm (seen on Tick); raising it again"), 2u);
  // Revealed raises at once, even escalated.
  run(PillEvent::Revealed);
  // Five raises from the loop and one from the reveal, which did not wait for run 93.
  EXPECT_EQ(stack.raises, 6);
  EXPECT_TRUE(logs.contains("raising it again", log::Level::Debug));
  // Uncovered: the episode ends with one info line.
  stack.covering.reset();
  run();
  run();
  EXPECT_EQ(logs.count("pill is no longer covered"), 1u);
  // With the counters back at zero, the next covering window gets its three quick raises again.
  EXPECT_EQ(watchdog.memory(), (PillMemory{false, Transparency::Applied, 0, 0}));
}

TEST_F(WatchdogFixture, RevealedRaisesAnUncoveredPillSilently) {
  run(PillEvent::Revealed);
  // A tick with nothing above the pill adds no raise; the single one comes from the reveal.
  run(PillEvent::Tick);
  EXPECT_EQ(stack.raises, 1);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(WatchdogFixture, AnUnreadableClassStillCovers) {
  // An empty class name is still a value, unlike the empty optional that stands for an uncovered
  // pill.
  stack.covering = "";
  run(PillEvent::Revealed);
  EXPECT_TRUE(logs.contains("pill is covered by a window of class  (seen on Revealed); raising it", log::Level::Warn));
}

TEST_F(WatchdogFixture, TransparencyIsReportedOnAChangeOfOutcomeOnly) {
  run();
  EXPECT_TRUE(logs.records().empty());  // the first success is silent
  stack.transparency_error = "no compositing manager owns _NET_WM_CM_S0";
  run();
  run();
  EXPECT_EQ(logs.count("pill transparency refused (no compositing manager owns _NET_WM_CM_S0); the compositing manager "
                       "may be restarting"),
            1u);
  stack.transparency_error.reset();
  run();
  run();
  EXPECT_EQ(logs.count("pill transparency re-applied after a refusal"), 1u);
  // A refusal on the very first run warns too.
  PillWatchdog fresh{stack};
  stack.transparency_error = "the pill has no alpha visual";
  fresh.run(kPill, PillEvent::Tick);
  EXPECT_TRUE(logs.contains("pill transparency refused (the pill has no alpha visual)", log::Level::Warn));
}

TEST_F(WatchdogFixture, AFailedRaiseIsLoggedAndNoHandleDoesNothing) {
  stack.raise_error = "X error 3 on ConfigureWindow";
  run(PillEvent::Revealed);
  EXPECT_TRUE(logs.contains("pill could not be raised: X error 3 on ConfigureWindow", log::Level::Warn));
  watchdog.run(std::nullopt, PillEvent::Revealed);
  // The fake counts the failed attempt as well, so 1 means that the run without a handle tried
  // nothing.
  EXPECT_EQ(stack.raises, 1);
}

TEST(PillMemoryCounters, Saturate) {
  PillMemory m;
  m.raises = 255;
  m.ticks_since_raise = 255;
  m.escalated = true;
  auto d = decide_cover(m, std::string("A"), PillEvent::Tick);
  EXPECT_TRUE(d.raise);
  // The counter stays at its top value. Wrapping to 0 would look like a new episode and bring back
  // the quick raises.
  EXPECT_EQ(m.raises, 255);
  // 255 ticks are well past the 30 needed for a slow raise, and raising starts that count anew.
  EXPECT_EQ(m.ticks_since_raise, 0);
}

}  // namespace
}  // namespace duz::desktop
