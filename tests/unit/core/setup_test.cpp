// The setup hook step by step on fake neighbours: the order of its 19 steps from their Debug
// records, what each one leaves behind, the records every worker finds on entry, the tray's
// failure and its icon handler, and the once-per-process guards of a second setup.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/glue/tray_refresh.hpp"
#include "core/run.hpp"
#include "core_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

// Picks out the messages that setup itself logs at Debug level, in the order they were written.
// Records of other targets or levels are left out, so warnings and worker output cannot disturb
// the comparison of steps.
std::vector<std::string> setup_steps(const log::ScopedLogCapture& logs) {
  std::vector<std::string> steps;
  for (const auto& r : logs.records()) {
    if (r.target == "vozozivorize_dod::setup" && r.level == log::Level::Debug) steps.push_back(r.message);
  }
  return steps;
}

// Looks every 2 ms for up to 500 rounds, about 1 s in all, and once more at the end. It returns
// early as soon as the condition holds, so the full wait is spent only on a failure.
bool waits_for(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST(Setup, NineteenStepsInOrderEachLeavingItsMark) {
  CoreFixture f(/*with_setup=*/false);
  // Without a stored token the gate would stay closed, and the mark of step 3 could not be told
  // from a step that did nothing.
  f.fakes.settings->token = std::optional<std::string>("stored-token");
  f.fakes.audio->serve_commands = true;
  // The capture has to be on before setup is called, or the first step records would be lost.
  log::ScopedLogCapture logs;
  ASSERT_TRUE(setup(f.app));
  auto& desktop = *f.fakes.desktop;
  auto& account = *f.fakes.account;
  auto& settings = *f.fakes.settings;
  struct Row {
    std::string record;
    std::function<bool()> done;
  };
  // Each row holds the record of one step and a check of what it leaves behind. The checks are
  // stored as functions and run only after setup has returned. Where a function just returns true,
  // the record alone is tested.
  const std::vector<Row> rows = {
      {"setup: step 1 data migration", [&] { return settings.log.count("migrate_legacy_data") == 1; }},
      {"setup: step 2 crash reporting", [&] { return account.log.count("init_crash_reporting") == 1; }},
      {"setup: step 3 sign-in gate", [&] { return f.app->state<AuthGateState>()->authenticated.load(); }},
      {"setup: step 4 audio control thread",
       [&] {
         // Both halves are needed: the control loop runs on its thread, and the sender through
         // which others reach it is stored in the shared state.
         return f.fakes.audio->log.count("audio_control_loop") == 1 &&
                f.app->state<SharedAppState>()->lock_quiet()->audio_cmd_tx.has_value();
       }},
      {"setup: step 5 text-target poller", [] { return true; }},  // its body is the text-target module's
      {"setup: step 6 pill first-frame watchdog", [] { return true; }},  // waits 30 s on the core's clock
      {"setup: step 7 update checks", [&] { return account.log.count("update_check_loop") == 1; }},
      {"setup: step 8 tray", [&] { return desktop.log.count("setup_tray") == 1 && desktop.tray_handler(); }},
      {"setup: step 9 dashboard window", [&] { return f.app->get_window("dashboard") != nullptr; }},
      {"setup: step 10 dictation hotkey", [&] { return desktop.log.count("register_hotkey:Ctrl+Win:ptt") == 1; }},
      {"setup: step 11 paste-last shortcut",
       [&] {
         return desktop.log.count("paste_last_bridge_thread") == 1 && desktop.log.count("paste_last_hook_thread") == 1;
       }},
      {"setup: step 12 configuration watcher",
       [&] {
         // The folder in the record comes from the settings neighbour, so this also shows that its
         // answer was passed on to the watcher.
         return settings.log.count("make_config_watcher:/nonexistent/config") == 1 &&
                f.app->try_state<ConfigWatcherStopFlag>() != nullptr;
       }},
      {"setup: step 13 plan-tier refresh", [&] { return account.log.count("tier_refresh") == 1; }},
      {"setup: step 14 pill shadow", [&] { return f.app->record()["windows"][0]["shadow"] == false; }},
      {"setup: step 15 pill hit regions and dismiss arm",
       [&] {
         // The record must exist while its list is still unset. It is looked up with try_state, so
         // a missing record makes the row false before anything in it is read.
         auto regions = f.app->try_state<HitRegions>();
         return regions && !regions->lock_quiet()->has_value() && f.app->try_state<DismissArm>() &&
                !f.app->state<DismissArm>()->armed.load();
       }},
      {"setup: step 16 pill hit-test loop",
       [&] { return desktop.log.count("pill_hit_test_thread") == 1 && f.app->try_state<HitTestStopFlag>(); }},
      {"setup: step 17 last external foreground", [&] { return f.app->try_state<LastExternalForeground>() != nullptr; }},
      {"setup: step 18 foreground tracker",
       [&] {
         // The thread's entry and its stop flag are checked together, since the exit event can
         // stop the tracker only through a registered flag.
         return desktop.log.count("foreground_tracker_thread") == 1 && f.app->try_state<ForegroundTrackerStopFlag>();
       }},
      {"setup: step 19 done", [] { return true; }},
  };
  std::vector<std::string> expected;
  for (const auto& row : rows) expected.push_back(row.record);
  // The lists are compared whole, so a missing, extra or swapped step fails, not just a wrong
  // text.
  EXPECT_EQ(setup_steps(logs), expected);
  // Some marks are left by threads that may enter their loops after setup has returned, so every
  // row is polled and not read once.
  for (const auto& row : rows) EXPECT_TRUE(waits_for(row.done)) << row.record;
  // Every worker found the records it reads already registered.
  EXPECT_EQ(desktop.log.count("pill_hit_test_thread:missing records"), 0u);
  EXPECT_EQ(desktop.log.count("foreground_tracker_thread:missing records"), 0u);
}

TEST(Setup, ASecondSetupRunsCrashReportingAndThePasteLastChordOnce) {
  CoreFixture f;
  // The fixture has already run the first setup. Its thread must be in the log before the second
  // one starts, or a late entry could be taken for a second start.
  ASSERT_TRUE(waits_for([&] { return f.fakes.desktop->log.count("paste_last_hook_thread") == 1; }));
  log::ScopedLogCapture logs;
  ASSERT_TRUE(setup(f.app));
  // The capture began after the first setup, so these are the steps of the second run alone: it
  // passes through all of them, and the guards sit inside single steps.
  EXPECT_EQ(setup_steps(logs).size(), 19u);
  EXPECT_EQ(f.fakes.account->log.count("init_crash_reporting"), 1u);
  // The tracker is started after the paste-last step, so when its second entry is seen the second
  // setup has passed the place where another paste-last thread would have been started.
  EXPECT_TRUE(waits_for([&] { return f.fakes.desktop->log.count("foreground_tracker_thread") == 2; }));
  EXPECT_EQ(f.fakes.desktop->log.count("paste_last_bridge_thread"), 1u);
  EXPECT_EQ(f.fakes.desktop->log.count("paste_last_hook_thread"), 1u);
  // The dictation hotkey has no such guard and is registered again by each setup.
  EXPECT_EQ(f.fakes.desktop->log.count("register_hotkey:Ctrl+Win:ptt"), 2u);
}

TEST(Setup, ATrayThatFailsIsLoggedOnceAndEverythingElseStillStarts) {
  CoreFixture f(/*with_setup=*/false);
  f.fakes.desktop->tray_result = tl::unexpected(std::string("no default window icon available"));
  log::ScopedLogCapture logs;
  ASSERT_TRUE(setup(f.app));
  EXPECT_EQ(logs.count("setup_tray failed (continuing without tray): no default window icon available"), 1u);
  auto records = logs.records();
  // Found by the start of its message, so that level and target can be checked on the record
  // itself and not only its text.
  auto line = std::find_if(records.begin(), records.end(),
                           [](const auto& r) { return r.message.rfind("setup_tray failed", 0) == 0; });
  ASSERT_NE(line, records.end());
  EXPECT_EQ(line->level, log::Level::Error);
  EXPECT_EQ(line->target, "vozozivorize_dod");
  // The hotkey step comes after the tray step, so its registration shows that setup went on past
  // the failure.
  EXPECT_EQ(f.fakes.desktop->log.count("register_hotkey:Ctrl+Win:ptt"), 1u);
  EXPECT_TRUE(waits_for([&] { return f.fakes.desktop->log.count("paste_last_hook_thread") == 1; }));
  EXPECT_EQ(setup_steps(logs).back(), "setup: step 19 done");
}

TEST(Setup, WithoutAConfigurationFolderTheExitStillFindsTheWatchersStopFlag) {
  CoreFixture f(/*with_setup=*/false);
  f.fakes.settings->config_dir = tl::unexpected(std::string("no home folder"));
  ASSERT_TRUE(setup(f.app));
  auto calls = f.fakes.settings->log.calls();
  // Matched by prefix, so a watcher made for any folder would fail the check.
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string& c) { return c.rfind("make_config_watcher", 0) == 0; }));
  // Copied out before the exit. The copy must report the stop as well, so copies of a flag share
  // one state, which is how a worker can hold its own.
  auto flag = f.app->state<ConfigWatcherStopFlag>()->flag;
  EXPECT_FALSE(flag.is_stopped());
  // Exit sets the flag although no watcher was ever made, so the handler needs no special case for
  // a failed step 12.
  on_run_event(f.app, framework::RunEvent{framework::RunEvent::Kind::Exit, {}, std::nullopt});
  EXPECT_TRUE(flag.is_stopped());
}

}  // namespace
}  // namespace duz::core::testing
