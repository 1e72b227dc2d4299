/*
 * Calls the pages' commands through the fixture and checks three things: the answer, the shared
 * records it leaves behind and the events it emits. Tests prepare a case by writing to the
 * application's registered state or to a fake neighbour, call the command by name, then read the
 * same state back. Some commands leave work to other threads, so their effects are polled for, and
 * the list of recorded events is read only under the fixture's mutex.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

// Waits (at most 5 s of real time) for work that another thread finishes.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Throws while the guard is held, so the lock is released during unwinding and the mutex is marked
// as poisoned. The exception ends here, but the mark stays and the data behind the lock is left as
// it was.
void poison(SharedAppState& state) {
  try {
    auto guard = state.lock_quiet();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(AuthChanged, SignInShowsThePillOnlyAfterItsFirstFrame) {
  CoreFixture f;
  auto gate = f.app->state<AuthGateState>();
  auto pill = f.app->get_window("main");
  EXPECT_EQ(*f.call("auth_changed", "dashboard", Json{{"authenticated", true}}), Json(nullptr));
  EXPECT_TRUE(gate->authenticated.load());
  // The gate is already open at this point, so being signed in is not enough by itself to show the
  // pill.
  EXPECT_FALSE(*pill->is_visible());  // no first frame yet
  EXPECT_EQ(f.fakes.desktop->log.count("pill_watchdog:main:revealed"), 0u);

  gate->pill_first_frame.store(true);
  // The same report again: it is not skipped as a duplicate, and this time it can show the pill
  // because the first frame has been drawn.
  EXPECT_EQ(*f.call("auth_changed", "dashboard", Json{{"authenticated", true}}), Json(nullptr));
  EXPECT_TRUE(*pill->is_visible());
  EXPECT_EQ(f.fakes.desktop->log.count("pill_watchdog:main:revealed"), 1u);
  // Every accepted report emits and starts a refresh; setup started one more.
  EXPECT_TRUE(eventually([&] { return f.fakes.account->log.count("tier_refresh") == 3; }));
  std::lock_guard lock(f.mutex);
  ASSERT_GE(f.events.size(), 2u);
  EXPECT_EQ(f.events.back().name, "auth:changed");
  EXPECT_EQ(f.events.back().payload_json, "true");
}

TEST(AuthChanged, SignOutHidesThePillAndReportsFalse) {
  CoreFixture f;
  auto pill = f.app->get_window("main");
  (void)pill->show();
  // The test begins signed in, recording and with the pill visible, so each thing the sign-out has
  // to undo is really there to be undone.
  f.app->state<AuthGateState>()->authenticated.store(true);
  f.app->state<SharedAppState>()->lock_quiet()->is_recording = true;
  log::ScopedLogCapture logs;
  // Poisoned after the flag is set and the capture is on, so the command itself has to recover the
  // lock, and its record of doing so is seen.
  poison(*f.app->state<SharedAppState>());
  EXPECT_EQ(*f.call("auth_changed", "dashboard", Json{{"authenticated", false}}), Json(nullptr));
  EXPECT_FALSE(f.app->state<AuthGateState>()->authenticated.load());
  EXPECT_FALSE(*pill->is_visible());
  EXPECT_TRUE(logs.contains("AppState (auth_changed): mutex poisoned, recovering", log::Level::Error));
  // The cancel of the recording session commits beside it; its events may follow, and it must
  // end before the fixture does.
  EXPECT_TRUE(eventually([&] {
    // Locked anew for each look, so the thread that ends the session can add its events between
    // two looks. This lock is gone again before the test takes the same mutex below.
    std::lock_guard lock(f.mutex);
    return std::any_of(f.events.begin(), f.events.end(),
                       [](const framework::EventMessage& e) { return e.name == "metrics:dictation"; });
  }));
  std::lock_guard lock(f.mutex);
  // Searched from the back by name, because events of the cancelled session may have come after
  // this one; the last event in the list need not be the sign-out.
  auto changed = std::find_if(f.events.rbegin(), f.events.rend(),
                              [](const framework::EventMessage& e) { return e.name == "auth:changed"; });
  ASSERT_NE(changed, f.events.rend());
  EXPECT_EQ(changed->payload_json, "false");
}

TEST(RecordingState, ReadsTheFlagAndRecoversFromPoisoning) {
  CoreFixture f;
  EXPECT_EQ(*f.call("get_recording_state", "main"), Json(false));
  auto state = f.app->state<SharedAppState>();
  // Set before the poisoning: the command must still answer true afterwards, so recovery keeps the
  // stored value and does not reset the state.
  state->lock_quiet()->is_recording = true;
  poison(*state);
  log::ScopedLogCapture logs;
  EXPECT_EQ(*f.call("get_recording_state", "main"), Json(true));
  EXPECT_EQ(*f.call("get_recording_state", "main"), Json(true));
  // The mark stays: each later lock at a named site logs again.
  EXPECT_EQ(logs.count("AppState (get_recording_state): mutex poisoned, recovering"), 2u);
  EXPECT_EQ(logs.records().front().target, "vozozivorize_dod::hotkey");
}

TEST(UpdaterStatus, AnswersThePhaseAndTheHeldOffer) {
  CoreFixture f;
  EXPECT_EQ(json::dump(*f.call("updater_status", "main")), R"({"installing":false,"version":null,"found_at":null})");
  auto updater = f.app->state<UpdaterState>();
  {
    auto s = updater->lock_quiet();
    // Checking is a phase too, but not an installation: the flag stays false while the held offer
    // is still reported.
    s->phase = UpdaterPhase::Checking;
    s->offer = UpdateOffer{"0.2.0", nullptr};
    // Larger than 32 bits can hold, so the time would come out wrong if it were narrowed on the
    // way.
    s->found_at = 1765000000000ull;
  }
  EXPECT_EQ(json::dump(*f.call("updater_status", "main")),
            R"({"installing":false,"version":"0.2.0","found_at":1765000000000})");
  // The temporary guard ends with this statement, so the command on the next line can take the
  // lock.
  updater->lock_quiet()->phase = UpdaterPhase::Installing;
  EXPECT_EQ((*f.call("updater_status", "main"))["installing"], true);
}

TEST(Devices, AnswersTheListOrTheEnumerationError) {
  CoreFixture f;
  EXPECT_EQ(*f.call("get_devices", "dashboard"), Json::array({"Virtual Microphone"}));
  f.fakes.audio->devices = tl::unexpected(std::string("Connection refused"));
  EXPECT_EQ(f.call("get_devices", "dashboard").error(), "Connection refused");
}

TEST(PillHitRegions, CountAndValidityRulesKeepThePreviousList) {
  CoreFixture f;
  auto regions = f.app->state<HitRegions>();
  EXPECT_FALSE(regions->lock_quiet()->has_value());  // unset, not empty: the whole pill is clickable
  // Builds the arguments with n acceptable rectangles. A negative x and a fractional width are
  // used on purpose, since both are allowed.
  auto rects = [](std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(Json{{"x", -1}, {"y", 0}, {"width", 10.5}, {"height", 4}});
    return Json{{"regions", list}};
  };
  // 32 is the last count that is accepted and 33, just below, the first that is refused.
  EXPECT_TRUE(f.call("set_pill_hit_regions", "main", rects(32)));
  EXPECT_EQ((*regions->lock_quiet())->size(), 32u);
  EXPECT_EQ(f.call("set_pill_hit_regions", "main", rects(33)).error(), "too many pill hit regions: 33 (max 32)");
  struct Bad {
    Json rect;
    const char* text;
  };
  // The rectangles are given as arrays in the order x, y, width, height, which is accepted beside
  // the form with named fields. The rows cover a size of exactly zero and a negative one.
  const Bad bad[] = {
      {Json::array({0, 0, 0, 1}), "invalid pill hit region: HitRect { x: 0.0, y: 0.0, width: 0.0, height: 1.0 }"},
      {Json::array({0, 0, 2, -1.5}), "invalid pill hit region: HitRect { x: 0.0, y: 0.0, width: 2.0, height: -1.5 }"},
  };
  EXPECT_EQ(f.call("set_pill_hit_regions", "main", Json{{"regions", Json::array({bad[0].rect})}}).error(), bad[0].text);
  // The first rectangle is fine and the second is not: the whole list is refused, and the message
  // names the one at fault.
  EXPECT_EQ(f.call("set_pill_hit_regions", "main", Json{{"regions", Json::array({Json::array({1, 1, 1, 1}), bad[1].rect})}})
                .error(),
            bad[1].text);
  // An infinite height is greater than zero, so it would pass a check of the sign alone; sizes
  // must be finite as well.
  Json inf = Json::array({0, 0, 2, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(f.call("set_pill_hit_regions", "main", Json{{"regions", Json::array({inf})}}).error(),
            "invalid pill hit region: HitRect { x: 0.0, y: 0.0, width: 2.0, height: inf }");
  EXPECT_EQ((*regions->lock_quiet())->size(), 32u);  // refused lists leave the last one in force
  EXPECT_EQ(regions->changes.count(), 1u);  // and wake no hit-test loop
  EXPECT_TRUE(f.call("set_pill_hit_regions", "dashboard", Json{{"regions", Json::array()}}));
  // An empty list is a valid value and differs from the unset state at the start, so the optional
  // must now hold a list of length 0.
  EXPECT_TRUE(regions->lock_quiet()->has_value());
  EXPECT_TRUE((*regions->lock_quiet())->empty());
  EXPECT_EQ(regions->changes.count(), 2u);
}

TEST(PillDismissArm, KeepsTheLastValueWrittenAndWakesTheHitTestOnEach) {
  CoreFixture f;
  // The second true changes nothing in the value, yet it counts: three writes give three wake-ups,
  // not one for each change.
  for (bool v : {true, true, false}) EXPECT_TRUE(f.call("set_pill_dismiss_armed", "main", Json{{"armed", v}}));
  EXPECT_FALSE(f.app->state<DismissArm>()->armed.load());
  EXPECT_EQ(f.app->state<HitRegions>()->changes.count(), 3u);
}

}  // namespace
}  // namespace duz::core::testing
