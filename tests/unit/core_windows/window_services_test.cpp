// The core's window services on the headless host with a fake clock: the pill's commands and
// its first-frame watchdog, the dashboard's opening with its one reload of a blank page, and
// a second start of the program.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/dashboard.hpp"
#include "core/pill_window.hpp"
#include "core/second_instance.hpp"
#include "core_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

using namespace std::chrono_literals;

// The operations the host carried out on one window, by name ("eval" carries its script).
std::vector<std::string> ops(CoreFixture& f, const std::string& label) {
  // Each call takes a new record and filters all of it, so counts made from the result are running
  // totals since the fixture was built, not the effect of the latest step alone.
  std::vector<std::string> out;
  const Json record = f.app->record();
  for (const auto& op : record["ops"]) {
    if (op["window"] != label) continue;
    std::string name = op["op"];
    if (name == "eval") name += ":" + op["script"].get<std::string>();
    out.push_back(name);
  }
  return out;
}

std::size_t count(const std::vector<std::string>& v, const std::string& item) {
  // The cast from the signed difference type lets results be compared with unsigned literals such
  // as 4u without mixing signedness.
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), item));
}

bool eventually(const std::function<bool()>& done) {
  // The limit runs on the real steady clock, not the fixture's fake one: advancing the fake clock
  // only wakes another thread, which still needs real time to act. A condition that already holds
  // returns without sleeping.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// This must match the "eval:" prefix that ops() builds, because count() compares whole strings. If
// the two drift apart, the checks for zero reloads would still pass while proving nothing.
const std::string kReload = "eval:" + std::string(kPillReloadScript);

TEST(PillWatchdog, ReloadsAPillThatNeverReportsItsFirstFrameAtMostFourTimes) {
  // Declared before the fixture, so the capture is in place when setup starts the watchdog and
  // outlives the fixture at the end of the test.
  log::ScopedLogCapture logs;
  CoreFixture f;  // setup starts the watchdog
  // The clock may move only once the watchdog is asleep; otherwise it could measure its thirty
  // seconds from a time that has already been advanced.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(29s);
  // The watchdog is still asleep at 29 s, one second short of its first deadline, so the zero
  // below is not just a reload that has yet to arrive.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  EXPECT_EQ(count(ops(f, "main"), kReload), 0u);
  for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
    // The first pass adds 1 s to the 29 s already gone, and later passes add a full period, so the
    // reloads fall at 30, 60, 90 and 120 s of fake time.
    f.clock->advance(attempt == 1 ? 1s : 30s);
    ASSERT_TRUE(eventually([&] { return count(ops(f, "main"), kReload) == attempt; })) << attempt;
    // Waiting for the next sleep ends this attempt before its message is checked and before the
    // clock moves again.
    ASSERT_TRUE(f.clock->wait_for_sleepers(1));
    EXPECT_TRUE(logs.contains(fmt::format("pill renderer never reported its first frame (attempt {}/4, authed=false); "
                                          "reloading the webview",
                                          attempt)));
  }
  // The fourth reload gets its own thirty seconds as well, so giving up comes at 150 s.
  f.clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return logs.contains("pill renderer still has no first frame after 4 reloads; giving up"); }));
  // Ten minutes would hold twenty more periods; the total has to stay at four.
  f.clock->advance(10min);
  EXPECT_EQ(count(ops(f, "main"), kReload), 4u);
}

TEST(PillWatchdog, FirstFrameWithinThirtySecondsMeansNoReloadAndNoMessage) {
  log::ScopedLogCapture logs;
  CoreFixture f;
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  ASSERT_TRUE(f.call("pill_ready", "main"));
  f.clock->advance(30s);
  // No sleeper left means the watchdog ended at its first deadline instead of going back to sleep,
  // so the five minutes that follow have nothing to wake.
  ASSERT_TRUE(eventually([&] { return f.clock->sleepers() == 0; }));
  f.clock->advance(5min);
  EXPECT_EQ(count(ops(f, "main"), kReload), 0u);
  // The reload message and the give-up message both start with these words, so one check rules out
  // both.
  EXPECT_FALSE(logs.contains("pill renderer"));
}

TEST(PillReady, OnlyThePillAndOnlyShownWhenSignedIn) {
  CoreFixture f;
  auto gate = f.app->state<AuthGateState>();
  EXPECT_EQ(f.call("pill_ready", "dashboard").error(), "pill_ready is pill-only");
  // The refused call must leave no trace: had the dashboard's report set this flag, the pill would
  // count as drawn before it was.
  EXPECT_FALSE(gate->pill_first_frame.load());

  EXPECT_EQ(*f.call("pill_ready", "main"), Json(nullptr));
  EXPECT_TRUE(gate->pill_first_frame.load());
  EXPECT_EQ(count(ops(f, "main"), "show"), 0u);  // nobody signed in: stays hidden

  EXPECT_EQ(*f.call("auth_changed", "dashboard", Json{{"authenticated", true}}), Json(nullptr));
  EXPECT_EQ(count(ops(f, "main"), "show"), 1u);  // the sign-in reveals it

  EXPECT_EQ(*f.call("pill_ready", "main"), Json(nullptr));  // later reports show it again
  EXPECT_EQ(count(ops(f, "main"), "show"), 2u);
  // Three calls came from allowed windows, but the first found nobody signed in, so the desktop
  // hears of two reveals.
  EXPECT_EQ(f.fakes.desktop->log.count("pill_watchdog:main:revealed"), 2u);
}

TEST(PillFrame, OneMoveAndResizeOfThePill) {
  CoreFixture f;
  // The negative x has to come through unchanged, since a window may lie left of the origin.
  EXPECT_EQ(*f.call("set_pill_frame", "main", Json{{"width", 240}, {"height", 60}, {"x", -20}, {"y", 900}}), Json(nullptr));
  auto frame = f.app->get_window("main")->frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->x, -20);
  EXPECT_EQ(frame->y, 900);
  EXPECT_EQ(frame->width, 240);
  EXPECT_EQ(frame->height, 60);
  // The frame is the pill's alone, whoever asks.
  EXPECT_EQ(apply_pill_frame(f.app->get_window("dashboard"), 1, 1, 0, 0).error(), "set_pill_frame is pill-only");
  (void)f.app->get_window("main")->destroy();
  EXPECT_FALSE(f.call("set_pill_frame", "main", Json{{"width", 1}, {"height", 1}, {"x", 0}, {"y", 0}}));
}

TEST(OpenDashboard, ReloadsABlankPageOnceWhenItsLoadIsTenSecondsOld) {
  CoreFixture f;  // setup created the dashboard, stamping its load
  const std::string reload = "eval:" + std::string(kDashboardReloadScript);
  // The load's age decides: at 9 s nothing happens, at 10 s the page is reloaded, and 60 s later
  // the one try is already spent.
  f.clock->advance(9s);
  EXPECT_EQ(*f.call("open_dashboard", "main"), Json(nullptr));
  EXPECT_EQ(count(ops(f, "dashboard"), reload), 0u);
  f.clock->advance(1s);
  EXPECT_EQ(*f.call("open_dashboard", "main"), Json(nullptr));
  EXPECT_EQ(count(ops(f, "dashboard"), reload), 1u);
  f.clock->advance(60s);
  EXPECT_EQ(*f.call("open_dashboard", "main"), Json(nullptr));
  EXPECT_EQ(count(ops(f, "dashboard"), reload), 1u);  // one try per load
  // A finished load stamps a new start time and gives the page a fresh try, so the opening ten
  // seconds later reloads a second time.
  on_dashboard_page_load(f.app, f.app->get_window("dashboard"), framework::PageLoadPhase::Finished);
  f.clock->advance(10s);
  EXPECT_EQ(*f.call("open_dashboard", "main"), Json(nullptr));
  EXPECT_EQ(count(ops(f, "dashboard"), reload), 2u);

  // Every opening shows, unminimises and focuses, in that order.
  auto d = ops(f, "dashboard");
  auto last_show = std::find(d.rbegin(), d.rend(), "show");
  ASSERT_NE(last_show, d.rend());
  // Turns the distance from the back into a forward index: with 12 operations and the last "show"
  // two places before the end, 12 - 1 - 2 gives 9.
  auto at = d.size() - 1 - static_cast<std::size_t>(last_show - d.rbegin());
  // Exactly two operations may follow the last "show". This has to be an ASSERT, because the next
  // lines index up to at + 2.
  ASSERT_EQ(d.size(), at + 3);
  EXPECT_EQ(d[at + 1], "unminimize");
  EXPECT_EQ(d[at + 2], "set_focus");
}

TEST(OpenDashboard, ADestroyedDashboardIsMadeAnewAndShownAtOnce) {
  CoreFixture f;
  auto first = f.app->get_window("dashboard");
  ASSERT_TRUE(first);
  (void)first->destroy();
  EXPECT_FALSE(f.app->get_window("dashboard"));
  EXPECT_EQ(*f.call("open_dashboard", "main"), Json(nullptr));
  auto second = f.app->get_window("dashboard");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(*second->is_visible());
}

// A session start's task and the event loop may open a missing dashboard at the same moment;
// the one that loses the creation uses the window the other made instead of failing.
TEST(OpenDashboard, ConcurrentOpeningsOfAMissingDashboardAllSucceed) {
  CoreFixture f;
  int failures = 0;
  for (int round = 0; round < 20; ++round) {
    // Every round has to start without a dashboard, or the threads would merely show an existing
    // window and never compete to create one.
    if (auto existing = f.app->get_window("dashboard")) (void)existing->destroy();
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < 4; ++t) {
      // The threads spin on the flag so that all four reach the creation as close together as
      // possible. They capture this round's locals by reference, so they must be joined before the
      // round ends.
      openers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (!show_dashboard(f.app)) ++failed;
      });
    }
    go.store(true);
    for (auto& t : openers) t.join();
    failures += failed.load();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(*f.app->get_window("dashboard")->is_visible());
}

TEST(SecondInstance, LinksBecomeEventsInOrderAndTheDashboardOpensBeforeSignIn) {
  CoreFixture f;
  (void)f.app->get_window("dashboard")->hide();
  on_second_instance(f.app, {{"/usr/bin/duzivuroveri", "velmora-voice://a?code=1", "--flag", "VELMORA-VOICE://b",
                              "velmora-voice://c"},
                             "/"});
  std::vector<Json> links;
  {
    // The event list is shared with the code that emits, so it is read under the fixture's mutex,
    // and the block releases the lock before the windows are queried.
    std::lock_guard lock(f.mutex);
    for (const auto& e : f.events) {
      if (e.name == "deep-link://new-url") links.push_back(*json::parse(e.payload_json));
    }
  }
  // Of the three links only the two in lower case count, as the scheme is matched
  // case-sensitively; the program path and the flag are passed over. Each link gets an event of
  // its own, holding an array of one.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], Json::array({"velmora-voice://a?code=1"}));
  EXPECT_EQ(links[1], Json::array({"velmora-voice://c"}));
  EXPECT_TRUE(*f.app->get_window("dashboard")->is_visible());
  EXPECT_EQ(count(ops(f, "main"), "show"), 0u);
}

TEST(SecondInstance, SignedInRevealsThePillAndLeavesAHiddenDashboardHidden) {
  CoreFixture f;
  auto gate = f.app->state<AuthGateState>();
  // The flags are set directly instead of through the commands, so no earlier reveal gets into the
  // record.
  gate->authenticated.store(true);
  gate->pill_first_frame.store(true);
  auto dashboard = f.app->get_window("dashboard");
  (void)dashboard->hide();
  on_second_instance(f.app, {{"/usr/bin/duzivuroveri"}, "/"});
  auto pill = ops(f, "main");
  // Guards the end() - 3 below, which would be undefined on a shorter list.
  ASSERT_GE(pill.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(pill.end() - 3, pill.end()),
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_FALSE(*dashboard->is_visible());
  EXPECT_EQ(count(ops(f, "dashboard"), "set_focus"), 0u);

  (void)dashboard->show();
  // The same start with a visible dashboard also brings that window to the front.
  on_second_instance(f.app, {{"/usr/bin/duzivuroveri"}, "/"});
  auto d = ops(f, "dashboard");
  EXPECT_EQ(std::vector<std::string>(d.end() - 2, d.end()), (std::vector<std::string>{"unminimize", "set_focus"}));
}

}  // namespace
}  // namespace duz::core::testing
