// Hotkey registration (the chord × mode table), the automatic start's single-flight state and
// the hotkey consumer threads on a fake clock.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_state.hpp"
#include "core/glue/shortcut_handlers.hpp"
#include "core/run.hpp"
#include "core_fixture.hpp"
#include "desktop/hotkey.hpp"
#include "fake_desktop.hpp"
#include "fake_neighbours.hpp"
#include "framework/headless/headless_app.hpp"
#include "util/log.hpp"

namespace duz::desktop {
namespace {

using settings::TriggerMode;

using fakes::eventually;

// The core on the headless host with its event loop running (setup included), so that
// registrations from other threads are answered.
struct App : core::testing::CoreFixture {
  // Holds the event loop for the fixture's whole life. It must be joined before destruction,
  // because destroying a joinable std::thread terminates the process.
  std::thread loop;
  // The thread starts in the constructor body, after the base class is built, since the lambda
  // uses app as soon as it runs.
  App() : CoreFixture(false) {
    loop = std::thread([this] { app->run([](const framework::AppHandle&, const framework::RunEvent&) {}); });
  }
  ~App() {
    // The exit request must come before the join: without it run would keep going and the join
    // would wait forever.
    app->request_exit(0);
    loop.join();
  }
  std::vector<std::string> errors() {
    // Other threads append to the event list, so the payloads are copied out under the mutex and
    // the caller gets a snapshot that later events don't change.
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.name == "error") out.push_back(e.payload_json);
    return out;
  }
};

TEST(EffectiveHotkey, PushToTalkListensOnCtrlWinUnlessRightAltIsConfigured) {
  struct Case {
    std::string configured;
    TriggerMode mode;
    std::string effective;
    HotkeyRoute route;
  };
  // The rows pin how the configured text is matched. Surrounding spaces don't prevent a match, but
  // letter case does: "ctrl+win" in Vad mode goes to the global shortcut service, while
  // "Control+Meta" counts as Ctrl+Win. Right Alt keeps its configured spelling, spaces included,
  // whereas the Ctrl+Win route reports the canonical name.
  std::vector<Case> cases = {
      {"Ctrl+Win", TriggerMode::Ptt, "Ctrl+Win", HotkeyRoute::CtrlWinHook},
      {" Ctrl+Win", TriggerMode::Ptt, "Ctrl+Win", HotkeyRoute::CtrlWinHook},
      {"Ctrl+Shift+D", TriggerMode::Ptt, "Ctrl+Win", HotkeyRoute::CtrlWinHook},
      {"Ctrl+Shift+D", TriggerMode::Vad, "Ctrl+Shift+D", HotkeyRoute::GlobalShortcut},
      {"Ctrl+Shift+D", TriggerMode::Toggle, "Ctrl+Shift+D", HotkeyRoute::GlobalShortcut},
      {"ctrl+win", TriggerMode::Ptt, "Ctrl+Win", HotkeyRoute::CtrlWinHook},
      {"ctrl+win", TriggerMode::Vad, "ctrl+win", HotkeyRoute::GlobalShortcut},
      {"Control+Meta", TriggerMode::Toggle, "Ctrl+Win", HotkeyRoute::CtrlWinHook},
      {"AltGr", TriggerMode::Ptt, "AltGr", HotkeyRoute::RightAltHook},
      {" AltGraph ", TriggerMode::Vad, " AltGraph ", HotkeyRoute::RightAltHook},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings::effective_hotkey(c.configured, c.mode), c.effective) << c.configured;
    EXPECT_EQ(hotkey_route(c.configured, c.mode), c.route) << c.configured;
  }
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override { reset_hotkey_registry(); }
  // Runs while the members still exist, so the consumers lose their channels before the shared
  // registry is emptied for the next test.
  void TearDown() override {
    hooks->ctrl_win.reset();  // closes the channels: the consumer threads end
    hooks->right_alt.reset();
    reset_hotkey_registry();
  }
  // Each call builds a new environment around the same shared fakes, so a test that registers
  // twice finds both registrations in one call log.
  HotkeyEnvironment env() { return HotkeyEnvironment{app.app, actions, hooks, clock}; }
  // Declared first and therefore destroyed last: the app and its event loop outlive the clock,
  // hooks and actions declared below.
  App app;
  std::shared_ptr<fakes::FakeHotkeyActions> actions = std::make_shared<fakes::FakeHotkeyActions>();
  std::shared_ptr<fakes::FakeHookThreads> hooks = std::make_shared<fakes::FakeHookThreads>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(Registration, EachChordAndModeTakesItsRouteAndWarnsWhenTheChordIsNotTheOneListenedOn) {
  struct Case {
    std::string chord;
    TriggerMode mode;
    std::string hooks;   // started hooks
    bool shortcut;       // registered with the global-shortcut service
    bool warning;
    std::string info;
  };
  std::vector<Case> cases = {
      {"Ctrl+Win", TriggerMode::Ptt, "start_ctrl_win", false, false, "Native Windows Ctrl+Win hook registered (mode: Ptt)"},
      {" Ctrl+Win", TriggerMode::Ptt, "start_ctrl_win", false, true, "Native Windows Ctrl+Win hook registered (mode: Ptt)"},
      {"Ctrl+Shift+D", TriggerMode::Ptt, "start_ctrl_win", false, true, "(mode: Ptt)"},
      {"Control+Meta", TriggerMode::Toggle, "start_ctrl_win", false, true, "(mode: Toggle)"},
      {"Ctrl+Shift+D", TriggerMode::Vad, "", true, false, "Hotkey registered: Ctrl+Shift+D (mode: Vad)"},
      {"ctrl+win", TriggerMode::Toggle, "", true, false, "Hotkey registered: ctrl+win (mode: Toggle)"},
      {"AltGr", TriggerMode::Ptt, "start_right_alt", false, false, "Native Windows Right Alt hook registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chord + " " + std::string(settings::debug_name(c.mode)));
    // Without this reset a second Ctrl+Win row would only change the mode and start no hook, and
    // its expected "start_ctrl_win" would be missing.
    reset_hotkey_registry();
    hooks->calls.clear();
    (void)app.app->services().global_shortcuts->unregister_all();
    log::ScopedLogCapture logs;
    ASSERT_TRUE(register_hotkey(env(), c.chord, c.mode));
    auto started = hooks->calls.all();
    // An empty string stands for "no hook started". The calls were cleared above, so the first
    // entry belongs to this row.
    EXPECT_EQ(started.empty() ? std::string() : started.front(), c.hooks);
    EXPECT_EQ(app.app->services().global_shortcuts->is_registered(c.chord), c.shortcut);
    // Compared with the flag in both directions, so a needless warning fails as well. The
    // comparison behind it is on the exact text: " Ctrl+Win" warns although it takes the same
    // route as "Ctrl+Win".
    EXPECT_EQ(logs.contains("hotkey: push-to-talk listens on Ctrl+Win, not the configured " + c.chord +
                            " — only Ctrl+Win and Right Alt carry a key release"),
              c.warning);
    EXPECT_TRUE(logs.contains(c.info, log::Level::Info));
    if (c.hooks == "start_right_alt") {
      EXPECT_EQ(hotkey_registry().active_mode(), TriggerMode::Ptt);
    }
    // Closes this row's channels so that its consumer thread ends before the next row starts
    // another one.
    hooks->ctrl_win.reset();
    hooks->right_alt.reset();
  }
}

TEST_F(Registration, ASecondCtrlWinRegistrationOnlyChangesTheMode) {
  log::ScopedLogCapture logs;
  ASSERT_TRUE(register_hotkey(env(), "Ctrl+Win", TriggerMode::Ptt));
  ASSERT_TRUE(register_hotkey(env(), "Ctrl+Win", TriggerMode::Toggle));
  // Two registrations but one start: the second reuses the running hook and its channel, while the
  // success message is still logged both times.
  EXPECT_EQ(hooks->calls.all(), std::vector<std::string>{"start_ctrl_win"});
  EXPECT_EQ(hotkey_registry().active_mode(), TriggerMode::Toggle);
  EXPECT_EQ(logs.count("Native Windows Ctrl+Win hook registered"), 2u);
  // The hook's consumer acts in the mode stored last.
  ASSERT_TRUE(hooks->ctrl_win->send(true));
  // Sending only queues the press. Advancing before the consumer has taken it would start the 150
  // ms count from the later time, and the deadline would not be reached.
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the consumer holds the deadline
  clock->advance(Millis(150));
  EXPECT_TRUE(eventually([&] { return actions->calls.all() == std::vector<std::string>{"toggle_recording"}; }));
}

// The Ctrl+Win consumer on the fake clock: a hold arms at the first check at or after 150 ms
// (checks run every 20 ms while the deadline is pending).
TEST_F(Registration, ThePttConsumerArmsAfter150MsAndReleases) {
  ASSERT_TRUE(register_hotkey(env(), "Ctrl+Win", TriggerMode::Ptt));
  auto& sender = *hooks->ctrl_win;
  ASSERT_TRUE(sender.send(true));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(Millis(149));
  // This is a real sleep, not fake time: it gives the consumer thread a chance to arm wrongly at
  // 149 ms. An absence can't be polled for.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(actions->calls.all().empty());
  // Fake time is now 169 ms. A consumer that last checked at 149 ms is due again at 169 ms, which
  // is past the 150 ms deadline.
  clock->advance(Millis(20));  // the next check, at most 20 ms later

  std::vector<std::string> armed{"ptt:armed=true", "capture", "ptt_start_task"};
  ASSERT_TRUE(eventually([&] { return actions->calls.all() == armed; })) << ::testing::PrintToString(actions->calls.all());
  ASSERT_TRUE(sender.send(true));  // key repeat
  ASSERT_TRUE(sender.send(false));
  // The whole log is compared, so a second arming caused by the key repeat above would show up as
  // extra entries.
  armed.insert(armed.end(), {"ptt:armed=false", "ptt_release_task"});
  EXPECT_TRUE(eventually([&] { return actions->calls.all() == armed; }));
  // A short hold does nothing.
  ASSERT_TRUE(sender.send(true));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(Millis(80));
  ASSERT_TRUE(sender.send(false));
  // Fake time is now 280 ms after this press, well past its 150 ms mark, so a deadline that
  // survived the release would fire here.
  clock->advance(Millis(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(actions->calls.all(), armed);
}

TEST_F(Registration, RightAltReportsOnePressPerHold) {
  ASSERT_TRUE(register_hotkey(env(), "AltGr", TriggerMode::Vad));
  // Three downs and two ups collapse into one press and one release, and the automatic start is
  // requested on the press alone.
  for (bool down : {true, true, true, false, false}) ASSERT_TRUE(hooks->right_alt->send(down));
  std::vector<std::string> expected{"hotkey:right-alt=true", "hotkey_auto_start", "hotkey:right-alt=false"};
  EXPECT_TRUE(eventually([&] { return actions->calls.all() == expected; }));
}

// AUTO_START_STATE around presses of the toggle chord. The session stand-in refuses every
// start, so a started task ends failed: the state goes back to 0 and the text is shown.
class AutoStart : public ::testing::Test {
 protected:
  // The state is reached through a free function and outlives the fixture, so it is cleared both
  // before and after each test.
  void SetUp() override { core::clear_auto_start_state(); }
  void TearDown() override { core::clear_auto_start_state(); }
  void set_recording(bool on) { app.app->state<core::SharedAppState>()->lock_quiet()->is_recording = on; }
  App app;
};

TEST_F(AutoStart, APressStartsOnceAndAFailedStartGoesBackToIdleWithTheError) {
  core::hotkey_auto_start(app.app, framework::ShortcutState::Released);
  EXPECT_TRUE(app.errors().empty());
  core::hotkey_auto_start(app.app, framework::ShortcutState::Pressed);
  // The start runs as a task on another thread. The error and the return to idle are polled
  // separately, so the test doesn't depend on which comes first.
  ASSERT_TRUE(eventually([&] { return app.errors().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return core::auto_start_state().load() == core::kAutoStartIdle; }));
}

TEST_F(AutoStart, APendingOrRunningAutomaticStartTurnsFurtherPressesAway) {
  struct Case {
    std::uint8_t state;
    bool recording;
    bool starts;
  };
  // A "started" state while nothing records is what a session that ended without stop and
  // commit leaves behind: the press starts again instead of being refused forever.
  std::vector<Case> cases = {{core::kAutoStartPending, false, false},
                             {core::kAutoStartStarted, true, false},
                             {core::kAutoStartStarted, false, true}};
  for (const auto& c : cases) {
    // Errors pile up across the rows because they share one app, so each row counts from where the
    // previous one ended.
    auto before = app.errors().size();
    set_recording(c.recording);
    core::auto_start_state().store(c.state);
    core::hotkey_auto_start(app.app, framework::ShortcutState::Pressed);
    if (c.starts) {
      EXPECT_TRUE(eventually([&] { return app.errors().size() == before + 1; }));
      EXPECT_TRUE(eventually([&] { return core::auto_start_state().load() == core::kAutoStartIdle; }));
    } else {
      // A refused press leaves nothing to wait for, so the test allows 50 ms of real time in which
      // a wrongly started task could report its error.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(app.errors().size(), before);
      EXPECT_EQ(core::auto_start_state().load(), c.state);
    }
  }
  set_recording(false);
}

}  // namespace
}  // namespace duz::desktop
