/*
 * Brings the application up in one fixed sequence: it settles the sign-in state, starts the
 * long-running threads and tasks, and registers the state objects that other code looks up through
 * the app handle. The threads are detached and never joined, so those meant to end early are given
 * a stop flag that is also registered. A failed tray, hotkey or window shadow is logged and the
 * sequence goes on, whereas a thread that cannot be started aborts the process. Process-wide
 * guards keep crash reporting and the paste-last threads from starting twice.
 */
#include "core/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/app_state.hpp"
#include "core/dashboard.hpp"
#include "core/events.hpp"
#include "core/glue/tray_refresh.hpp"
#include "core/log_targets.hpp"
#include "core/pill_window.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"
#include "core/text_target.hpp"
#include "util/log.hpp"
#include "util/recovering_mutex.hpp"
#include "util/runtime.hpp"

namespace duz::core {

namespace {

using services::Neighbours;

// Kept per process and not per app handle, so a second `setup` in the same process still sees what
// the first one started.
struct Guards {
  std::atomic<bool> crash_reporting_started{false};
  std::atomic<bool> paste_last_started{false};
  // PASTE_LAST_SIGNAL: the paste-last channel's sending end, filled once per process.
  RecoveringMutex<std::optional<Sender<services::PasteLastSignal>>> paste_last_signal{"PASTE_LAST_SIGNAL"};
};

Guards& guards() {
  // Built on first use, which C++ makes thread-safe, so no order of static initialisation matters.
  static Guards g;
  return g;
}

// A thread that cannot be started ends the process.
void start_thread(std::string name, std::function<void()> body) {
  auto t = spawn_thread({std::move(name)}, std::move(body));
  if (!t) {
    DUZ_ERROR(kLogTarget, "failed to spawn thread: {}", t.error());
    std::fprintf(stderr, "fatal: failed to spawn thread: %s\n", t.error().c_str());
    // Flushed by hand because `abort` need not flush open streams.
    std::fflush(stderr);
    std::abort();
  }
  // Nothing waits for the thread, so a body must own what it uses; the callers capture by value
  // for this reason.
  t->detach();
}

// One Debug record as each step begins, so that the order of the steps can be checked from the log.
void step(int n, std::string_view what) { DUZ_DEBUG(kSetupLogTarget, "setup: step {} {}", n, what); }

std::string text_key(const json::Json& config, const char* key) {
  auto it = config.find(key);
  // A missing key and a value of another type both give the empty string, so `get` cannot throw a
  // type error.
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Lets a later `setup` start the guarded services again; it does not end threads that are already
// running.
void reset_setup_guards() {
  auto& g = guards();
  g.crash_reporting_started.store(false);
  g.paste_last_started.store(false);
  g.paste_last_signal.lock(kLogTarget, "reset")->reset();
}

framework::ServiceResult setup(const framework::AppHandle& app) {
  auto n = app->state<Neighbours>();
  auto& g = guards();

  step(1, "data migration");
  n->settings->migrate_legacy_data();

  step(2, "crash reporting");
  if (!g.crash_reporting_started.exchange(true)) n->account->init_crash_reporting(app);

  step(3, "sign-in gate");
  auto token = n->settings->read_account_token();
  // The result wraps an optional, so a failed read and an absent token both mean signed out.
  bool signed_in = token.has_value() && token->has_value();
  // Registered well before the hotkey, since a commit that finds no gate treats the user as signed
  // out.
  app->manage(std::make_shared<AuthGateState>(signed_in));

  step(4, "audio control thread");
  {
    auto [tx, rx] = channel<services::AudioCommand>();
    auto audio = n->audio;
    // `std::function` needs a copyable callable. The shared pointer keeps the closure copyable,
    // while the receiver itself is moved out once, when the thread runs.
    auto receiver = std::make_shared<Receiver<services::AudioCommand>>(std::move(rx));
    start_thread("velmora-audio-control", [audio, receiver, app] { audio->audio_control_loop(std::move(*receiver), app); });
    // The commit sends its stop through this sender under the same lock, and skips the command
    // while none is set.
    auto state = app->state<SharedAppState>()->lock(sites::kSetupAudioCmdTx);
    state->audio_cmd_tx.reset();
    state->audio_cmd_tx = std::move(tx);
  }

  step(5, "text-target poller");
  // Its stop flag lets the exit callback end it.
  {
    WorkerStopFlag stop;
    start_thread("velmora-text-target-poller", [app, stop] { text_target_poller(app, stop); });
    app->manage(std::make_shared<TextTargetPollerStopFlag>(TextTargetPollerStopFlag{stop}));
  }

  step(6, "pill first-frame watchdog");
  start_thread("velmora-pill-watchdog", [app] { pill_first_frame_watchdog(app); });

  step(7, "update checks");
  {
    auto account = n->account;
    spawn([account, app] { account->update_check_loop(app); });
  }

  step(8, "tray");
  if (auto tray = n->desktop->setup_tray(app, glue::refresh_microphones_on_tray_event); !tray) {
    DUZ_ERROR(kLogTarget, "setup_tray failed (continuing without tray): {}", tray.error());
  }

  step(9, "dashboard window");
  (void)ensure_dashboard_window(app);

  step(10, "dictation hotkey");
  if (auto config = n->settings->load_config(); !config) {
    // Without a configuration no hotkey is registered; the pages are told as well, since the log
    // alone would not show the user why.
    DUZ_ERROR(kLogTarget, "Failed to load config for hotkey: {}", config.error());
    (void)events::emit_event_string(app, events::names::kError, "Failed to load config: " + config.error());
  } else {
    std::string hotkey = text_key(*config, "hotkey");
    if (auto r = n->desktop->register_hotkey(app, hotkey, text_key(*config, "trigger_mode")); !r) {
      DUZ_ERROR(kLogTarget, "Failed to register hotkey '{}': {}", hotkey, r.error());
      (void)events::emit_event_string(app, events::names::kError, "Hotkey registration failed: " + r.error());
    }
  }

  step(11, "paste-last shortcut");
  // The exchange tests and sets in one step, so of two overlapping calls just one starts the pair
  // of threads.
  if (!g.paste_last_started.exchange(true)) {
    auto [tx, rx] = channel<services::PasteLastSignal>();
    {
      auto signal = g.paste_last_signal.lock(kLogTarget, "setup");
      if (!*signal) *signal = tx;
    }
    auto desktop = n->desktop;
    auto receiver = std::make_shared<Receiver<services::PasteLastSignal>>(std::move(rx));
    start_thread("velmora-paste-last-bridge", [desktop, receiver, app] {
      desktop->paste_last_bridge_thread(std::move(*receiver), app);
    });
    // The double dereference relies on the slot having been filled above; an empty optional must
    // not be dereferenced.
    Sender<services::PasteLastSignal> hook_sender = **g.paste_last_signal.lock(kLogTarget, "setup");
    start_thread("velmora-paste-last-hook", [desktop, hook_sender] { desktop->paste_last_hook_thread(hook_sender); });
  }

  step(12, "configuration watcher");
  {
    WorkerStopFlag stop;
    if (auto dir = n->settings->app_config_dir(); !dir) {
      DUZ_ERROR(kConfigWatcherLogTarget, "config_watcher: could not resolve app config dir: {}", dir.error());
    } else {
      auto threads = n->settings->make_config_watcher(app, *dir, stop);
      start_thread("velmora-config-apply", std::move(threads.apply_loop));
      start_thread("velmora-config-watch", std::move(threads.watch_thread));
    }
    // Registered even when the directory could not be resolved and no watcher runs, so a lookup of
    // the flag still finds one.
    app->manage(std::make_shared<ConfigWatcherStopFlag>(ConfigWatcherStopFlag{stop}));
  }

  step(13, "plan-tier refresh");
  {
    auto account = n->account;
    spawn([account, app] { account->tier_refresh(app); });
  }

  step(14, "pill shadow");
  if (auto pill = app->get_window(kPillLabel)) {
    if (auto r = pill->set_shadow(false); !r) DUZ_WARN(kLogTarget, "Failed to disable window shadow: {}", r.error());
  }

  step(15, "pill hit regions and dismiss arm");
  // Registered before the next step starts its thread with this app handle, so the states exist
  // from that thread's first moment. Step 17 stands before step 18 in the same way.
  app->manage(std::make_shared<HitRegions>());
  app->manage(std::make_shared<DismissArm>());

  step(16, "pill hit-test loop");
  {
    WorkerStopFlag stop;
    auto desktop = n->desktop;
    start_thread("velmora-pill-hit-test", [desktop, app, stop] { desktop->pill_hit_test_thread(app, stop); });
    app->manage(std::make_shared<HitTestStopFlag>(HitTestStopFlag{stop}));
  }

  step(17, "last external foreground");
  app->manage(std::make_shared<LastExternalForeground>());

  step(18, "foreground tracker");
  {
    WorkerStopFlag stop;
    auto desktop = n->desktop;
    start_thread("velmora-foreground-tracker", [desktop, app, stop] { desktop->foreground_tracker_thread(app, stop); });
    app->manage(std::make_shared<ForegroundTrackerStopFlag>(ForegroundTrackerStopFlag{stop}));
  }

  step(19, "done");
  return {};
}

}  // namespace duz::core
