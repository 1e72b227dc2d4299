/*
 * Takes the application through its life: wiring the neighbours, setup, the dashboard window and
 * its page loads, and the exit event. The tests call these functions directly on the fixture,
 * whose event loop does not run, so they control the order of steps, and time moves only when the
 * fake clock is advanced. One test builds its own headless application in order to plug in a clock
 * that watches a lock. The dashboard's values are shared by the whole process, so that test resets
 * them first.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/run.hpp"
#include "core_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

using framework::PageLoadPhase;
using framework::RunEvent;

RunEvent event(RunEvent::Kind kind) { return RunEvent{kind, {}, std::nullopt}; }

TEST(RunEvents, OnlyExitSetsTheThreeStopFlags) {
  CoreFixture f;
  auto watcher = f.app->state<ConfigWatcherStopFlag>();
  auto hit_test = f.app->state<HitTestStopFlag>();
  auto tracker = f.app->state<ForegroundTrackerStopFlag>();
  // ExitRequested belongs to this list: a request to exit is not yet the end, so the workers must
  // keep running until Exit itself arrives.
  for (auto kind : {RunEvent::Kind::Ready, RunEvent::Kind::Resumed, RunEvent::Kind::WindowEvent,
                    RunEvent::Kind::ExitRequested}) {
    on_run_event(f.app, event(kind));
  }
  EXPECT_FALSE(watcher->flag.is_stopped() || hit_test->flag.is_stopped() || tracker->flag.is_stopped());
  EXPECT_EQ(f.fakes.desktop->log.count("restore"), 0u);
  on_run_event(f.app, event(RunEvent::Kind::Exit));
  // Ending while recording puts the lowered volume back.
  EXPECT_EQ(f.fakes.desktop->log.count("restore"), 1u);
  EXPECT_TRUE(watcher->flag.is_stopped());
  EXPECT_TRUE(hit_test->flag.is_stopped());
  EXPECT_TRUE(tracker->flag.is_stopped());
}

TEST(RunEvents, ExitSkipsFlagsThatWereNeverRegistered) {
  CoreFixture f(/*with_setup=*/false);
  on_run_event(f.app, event(RunEvent::Kind::Exit));  // nothing registered: no failure
  // Looking for a missing flag must not create one either, so the record is still absent after the
  // exit.
  EXPECT_FALSE(f.app->try_state<HitTestStopFlag>());
}

TEST(DashboardPageLoad, FirstFinishedLoadShowsOnceLaterLoadsOnlyStamp) {
  CoreFixture f;
  auto dashboard = f.app->get_window("dashboard");
  auto pill = f.app->get_window("main");
  ASSERT_TRUE(dashboard);
  EXPECT_FALSE(*dashboard->is_visible());  // created hidden by setup
  auto& values = dashboard_values();
  // The stamp already holds a time before any page has loaded, because creating the window sets
  // it. The first star goes through the guard to the optional and the second to the instant, so an
  // unset stamp must not be read this way.
  auto created_at = **values.loaded_at.lock_quiet();

  // Two loads that must not count: the dashboard's own load when it has only started, and a
  // finished load that belongs to the pill.
  on_dashboard_page_load(f.app, dashboard, PageLoadPhase::Started);
  on_dashboard_page_load(f.app, pill, PageLoadPhase::Finished);
  EXPECT_FALSE(*dashboard->is_visible());
  EXPECT_FALSE(values.shown.load());

  f.clock->advance(std::chrono::seconds(3));
  on_dashboard_page_load(f.app, dashboard, PageLoadPhase::Finished);
  EXPECT_TRUE(*dashboard->is_visible());
  EXPECT_EQ(**values.loaded_at.lock_quiet(), created_at + std::chrono::seconds(3));

  (void)dashboard->hide();
  // Set by hand to show that a finished load clears it, even when that load does not show the
  // window.
  values.reload_tried.store(true);
  f.clock->advance(std::chrono::seconds(20));
  on_dashboard_page_load(f.app, dashboard, PageLoadPhase::Finished);
  EXPECT_FALSE(*dashboard->is_visible());  // not shown again
  EXPECT_FALSE(values.reload_tried.load());
  // 3 s and then 20 s after creation make 23: a later load moves the stamp although it leaves the
  // window hidden.
  EXPECT_EQ(**values.loaded_at.lock_quiet(), created_at + std::chrono::seconds(23));
  int shows = 0, focuses = 0;
  Json record = f.app->record();
  for (const auto& op : record["ops"]) {
    // The pill is shown and focused through the same record, so only the dashboard's entries may
    // be counted. Each comparison adds 1 or 0.
    if (op["window"] != "dashboard") continue;
    shows += op["op"] == "show";
    focuses += op["op"] == "set_focus";
  }
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(focuses, 1);
}

// Reads the time as the fake clock does, and notes whether the dashboard's load stamp was
// locked at that moment: the stamp's lock is held only to write the instant read before.
class StampWatchingClock final : public Clock {
 public:
  Instant now() const override {
    // The probe has to run on another thread: if the caller of now() holds the stamp's lock,
    // taking it again on this thread would block for good.
    auto probe = std::async(std::launch::async, [] { (void)dashboard_values().loaded_at.lock_quiet(); });
    // A free lock is taken at once, so a probe still waiting after 2 s means that the lock was
    // held while the time was being read.
    if (probe.wait_for(std::chrono::seconds(2)) != std::future_status::ready) read_under_lock = true;
    std::lock_guard lock(mutex_);
    // The future of an async task waits for the task when it is destroyed. Dropping a blocked
    // probe here would wait for a lock that the caller cannot release before now() returns, so the
    // probe is kept in the list.
    probes_.push_back(std::move(probe));  // a blocked probe ends once the stamp is unlocked
    return inner_.now();
  }
  WallTime wall_now() const override { return inner_.wall_now(); }
  void sleep_until(Instant deadline) override { inner_.sleep_until(deadline); }
  // Mutable because now() is const, and atomic because the clock may be read from several threads.
  mutable std::atomic<bool> read_under_lock{false};

 protected:
  Duration wait_slice(Instant) const override { return std::chrono::milliseconds(1); }

 private:
  FakeClock inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::future<void>> probes_;
};

// A neighbour the composition root forgot is named before anything starts, not met later as a
// null call deep in a session.
TEST(RunOptionsDeathTest, ANeighbourLeftUnsetIsNamedBeforeAnythingStarts) {
  // In this style the child process runs the test binary again from the start and does not
  // continue from a fork, which is the dependable way when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each row pairs the name expected in the message with a function that clears that one
  // neighbour. The lambdas capture nothing, so they convert to plain function pointers.
  const std::pair<const char*, void (*)(services::Neighbours&)> cases[] = {
      {"audio", [](services::Neighbours& n) { n.audio.reset(); }},
      {"transcription", [](services::Neighbours& n) { n.transcription.reset(); }},
      {"desktop", [](services::Neighbours& n) { n.desktop.reset(); }},
      {"account", [](services::Neighbours& n) { n.account.reset(); }},
      {"frontend", [](services::Neighbours& n) { n.frontend.reset(); }},
      {"settings", [](services::Neighbours& n) { n.settings.reset(); }},
      {"sound", [](services::Neighbours& n) { n.sound.reset(); }},
  };
  for (const auto& [name, unset] : cases) {
    // New fakes for each row, so exactly one neighbour is missing at a time and the message can
    // only be about that one.
    fakes::FakeNeighbours fakes;
    RunOptions options;
    options.neighbours = fakes.neighbours();
    unset(options.neighbours);
    // The call dies in a child process, so the loop goes on with the next row. The text is matched
    // against what the child writes to its error stream.
    EXPECT_DEATH(configure_application(options), std::string("the ") + name + " neighbour was not wired") << name;
  }
}

TEST(DashboardPageLoad, TheClockIsReadBeforeTheStampIsLocked) {
  reset_dashboard_values();
  fakes::FakeNeighbours fakes;
  auto clock = std::make_shared<StampWatchingClock>();
  RunOptions options;
  options.neighbours = fakes.neighbours();
  options.clock = clock;
  auto builder = configure_application(options);
  auto context = *options.neighbours.frontend->build_app_context({});
  framework::headless::HeadlessOptions host;
  // With automatic page loads off, the finished load sent below is the one under test and its
  // moment is known.
  host.auto_page_load = false;
  auto app = *framework::headless::HeadlessApp::build(std::move(builder), std::move(context), host);

  auto dashboard = ensure_dashboard_window(app);
  ASSERT_TRUE(dashboard);
  on_dashboard_page_load(app, *dashboard, PageLoadPhase::Finished);
  // Without a stamp the next check would prove little, since a clock that was never read reports
  // no lock either.
  EXPECT_TRUE(dashboard_values().loaded_at.lock_quiet()->has_value());
  EXPECT_FALSE(clock->read_under_lock.load());
}

TEST(DashboardWindow, IsCreatedHiddenWithItsPropertiesAndHidesOnClose) {
  CoreFixture f;
  auto dashboard = f.app->get_window("dashboard");
  auto again = ensure_dashboard_window(f.app);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, dashboard);  // an existing window is returned as it is
  // The pill is the first window in the record and the dashboard the second.
  Json snapshot = f.app->record()["windows"][1];
  EXPECT_EQ(snapshot["title"], "DuzivurOveri");
  EXPECT_EQ(snapshot["decorations"], false);
  EXPECT_EQ(snapshot["frame"]["width"], 1366);
  (void)dashboard->show();
  EXPECT_TRUE(dashboard->close());  // posted to the loop, which this fixture does not run
  // The close request is still waiting in the loop, so the window must be there and keep its
  // native handle.
  EXPECT_TRUE(f.app->get_window("dashboard"));
  EXPECT_EQ(dashboard_window_hwnd(f.app), dashboard->native_handle().value());
}

TEST(Setup, SetsTheGateFromTheTokenAndStoresTheAudioSender) {
  {
    CoreFixture f;
    EXPECT_FALSE(f.app->state<AuthGateState>()->authenticated.load());
    EXPECT_TRUE(f.app->state<SharedAppState>()->lock_quiet()->audio_cmd_tx.has_value());
  }
  CoreFixture f(/*with_setup=*/false);
  // The token must be in the fake store before setup runs, because the gate is set from it during
  // setup.
  f.fakes.settings->token = std::optional<std::string>("secret-token");
  (void)setup(f.app);
  EXPECT_TRUE(f.app->state<AuthGateState>()->authenticated.load());
  EXPECT_FALSE(f.app->state<AuthGateState>()->pill_first_frame.load());
  EXPECT_TRUE(f.app->try_state<HitRegions>());
  EXPECT_TRUE(f.app->try_state<DismissArm>());
  EXPECT_TRUE(f.app->try_state<LastExternalForeground>());
  EXPECT_EQ(f.fakes.desktop->registered_hotkeys(), std::vector<std::string>{"Ctrl+Win"});
  EXPECT_EQ(f.app->record()["windows"][0]["shadow"], false);
}

TEST(Setup, FailuresAreLoggedAndAnnouncedButSetupGoesOn) {
  CoreFixture f(/*with_setup=*/false);
  // Several steps are made to fail in the same run, which shows that none of them keeps the later
  // ones from being tried.
  f.fakes.settings->token = tl::unexpected(std::string("keyring locked"));
  f.fakes.settings->config_dir = tl::unexpected(std::string("no home"));
  f.fakes.desktop->hotkey_result = tl::unexpected(std::string("unknown key 'Hyper'"));
  f.fakes.settings->config = Json{{"hotkey", "Hyper+Q"}, {"trigger_mode", "toggle"}};
  f.fakes.desktop->tray_result = tl::unexpected(std::string("no default window icon available"));
  log::ScopedLogCapture logs;
  EXPECT_TRUE(setup(f.app));
  EXPECT_TRUE(logs.contains("setup_tray failed (continuing without tray): no default window icon available",
                            log::Level::Error));
  EXPECT_FALSE(f.app->state<AuthGateState>()->authenticated.load());  // a failing store counts as signed out
  EXPECT_TRUE(logs.contains("Failed to register hotkey 'Hyper+Q': unknown key 'Hyper'", log::Level::Error));
  EXPECT_TRUE(logs.contains("config_watcher: could not resolve app config dir: no home", log::Level::Error));
  EXPECT_TRUE(f.app->try_state<ConfigWatcherStopFlag>());  // registered without a watcher
  EXPECT_EQ(f.fakes.desktop->log.count("register_hotkey:Hyper+Q:toggle"), 1u);
  {
    std::lock_guard lock(f.mutex);
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events.back().name, "error");
    // The payload is a bare JSON string, so the quotation marks are part of the expected text.
    EXPECT_EQ(f.events.back().payload_json, R"("Hotkey registration failed: unknown key 'Hyper'")");
  }
  f.fakes.settings->config = tl::unexpected(std::string("disk gone"));
  // A second application for the other failure: here the configuration cannot be read at all, so
  // no registration is attempted and the message differs. The capture is still on and receives the
  // records of this one too.
  CoreFixture g(/*with_setup=*/false);
  g.fakes.settings->config = tl::unexpected(std::string("disk gone"));
  (void)setup(g.app);
  EXPECT_TRUE(logs.contains("Failed to load config for hotkey: disk gone", log::Level::Error));
  std::lock_guard lock(g.mutex);
  EXPECT_EQ(g.events.back().payload_json, R"("Failed to load config: disk gone")");
}

}  // namespace
}  // namespace duz::core::testing
