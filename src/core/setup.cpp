#include "core/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/app_state.hpp"
#include "core/dashboard.hpp"
#include "core/events.hpp"
#include "core/log_targets.hpp"
#include "core/pill_window.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"
#include "core/text_target.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::core {

namespace {

using services::Neighbours;

struct Guards {
  std::atomic<bool> crash_reporting_started{false};
  std::atomic<bool> paste_last_started{false};
  // PASTE_LAST_SIGNAL: the paste-last channel's sending end, filled once per process.
  std::mutex paste_last_mutex;
  std::optional<Sender<services::PasteLastSignal>> paste_last_signal;
};

Guards& guards() {
  static Guards g;
  return g;
}

// A thread that cannot be started ends the process.
void start_thread(std::string name, std::function<void()> body) {
  auto t = spawn_thread({std::move(name)}, std::move(body));
  if (!t) {
    DUZ_ERROR(kLogTarget, "failed to spawn thread: {}", t.error());
    std::fprintf(stderr, "fatal: failed to spawn thread: %s\n", t.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  t->detach();
}

std::string text_key(const json::Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void reset_setup_guards() {
  auto& g = guards();
  g.crash_reporting_started.store(false);
  g.paste_last_started.store(false);
  std::lock_guard lock(g.paste_last_mutex);
  g.paste_last_signal.reset();
}

framework::ServiceResult setup(const framework::AppHandle& app) {
  auto n = app->state<Neighbours>();
  auto& g = guards();

  // 1. Data migration.
  n->settings->migrate_legacy_data();

  // 2. Crash reporting, once per process.
  if (!g.crash_reporting_started.exchange(true)) n->account->init_crash_reporting(app);

  // 3. Sign-in gate: open exactly when a token is stored.
  auto token = n->settings->read_account_token();
  bool signed_in = token.has_value() && token->has_value();
  app->manage(std::make_shared<AuthGateState>(signed_in));

  // 4. Audio control thread, and its command sender in AppState.
  {
    auto [tx, rx] = channel<services::AudioCommand>();
    auto audio = n->audio;
    auto receiver = std::make_shared<Receiver<services::AudioCommand>>(std::move(rx));
    start_thread("velmora-audio-control", [audio, receiver, app] { audio->audio_control_loop(std::move(*receiver), app); });
    auto state = app->state<SharedAppState>()->lock(sites::kSetupAudioCmdTx);
    state->audio_cmd_tx.reset();
    state->audio_cmd_tx = std::move(tx);
  }

  // 5. Text-target poller; its stop flag lets the exit callback end it.
  {
    WorkerStopFlag stop;
    start_thread("velmora-text-target-poller", [app, stop] { text_target_poller(app, stop); });
    app->manage(std::make_shared<TextTargetPollerStopFlag>(TextTargetPollerStopFlag{stop}));
  }

  // 6. The pill's first-frame watchdog (the sign-in gate is registered above).
  start_thread("velmora-pill-watchdog", [app] { pill_first_frame_watchdog(app); });

  // 7. Update checks.
  {
    auto account = n->account;
    spawn([account, app] { account->update_check_loop(app); });
  }

  // 8. Tray; without one the program goes on. The icon's pointer handler is the glue's.
  if (auto tray = n->desktop->setup_tray(app, services::TrayIconHandler{}); !tray) {
    DUZ_ERROR(kLogTarget, "setup_tray failed (continuing without tray): {}", tray.error());
  }

  // 9. Dashboard window, created hidden; the result is not needed here.
  (void)ensure_dashboard_window(app);

  // 10. Dictation hotkey.
  if (auto config = n->settings->load_config(); !config) {
    DUZ_ERROR(kLogTarget, "Failed to load config for hotkey: {}", config.error());
    (void)events::emit_event_string(app, events::names::kError, "Failed to load config: " + config.error());
  } else {
    std::string hotkey = text_key(*config, "hotkey");
    if (auto r = n->desktop->register_hotkey(app, hotkey, text_key(*config, "trigger_mode")); !r) {
      DUZ_ERROR(kLogTarget, "Failed to register hotkey '{}': {}", hotkey, r.error());
      (void)events::emit_event_string(app, events::names::kError, "Hotkey registration failed: " + r.error());
    }
  }

  // 11. Paste-last chord, once per process.
  if (!g.paste_last_started.exchange(true)) {
    auto [tx, rx] = channel<services::PasteLastSignal>();
    {
      std::lock_guard lock(g.paste_last_mutex);
      if (!g.paste_last_signal) g.paste_last_signal = tx;
    }
    auto desktop = n->desktop;
    auto receiver = std::make_shared<Receiver<services::PasteLastSignal>>(std::move(rx));
    start_thread("velmora-paste-last-bridge", [desktop, receiver, app] {
      desktop->paste_last_bridge_thread(std::move(*receiver), app);
    });
    Sender<services::PasteLastSignal> hook_sender;
    {
      std::lock_guard lock(g.paste_last_mutex);
      hook_sender = *g.paste_last_signal;
    }
    start_thread("velmora-paste-last-hook", [desktop, hook_sender] { desktop->paste_last_hook_thread(hook_sender); });
  }

  // 12. Configuration watcher; its stop flag is registered even without a watcher.
  {
    WorkerStopFlag stop;
    if (auto dir = n->settings->app_config_dir(); !dir) {
      DUZ_ERROR(kConfigWatcherLogTarget, "config_watcher: could not resolve app config dir: {}", dir.error());
    } else {
      auto threads = n->settings->make_config_watcher(app, *dir, stop);
      start_thread("velmora-config-apply", std::move(threads.apply_loop));
      start_thread("velmora-config-watch", std::move(threads.watch_thread));
    }
    app->manage(std::make_shared<ConfigWatcherStopFlag>(ConfigWatcherStopFlag{stop}));
  }

  // 13. Plan-tier refresh.
  {
    auto account = n->account;
    spawn([account, app] { account->tier_refresh(app); });
  }

  // 14. The pill draws no shadow.
  if (auto pill = app->get_window(kPillLabel)) {
    if (auto r = pill->set_shadow(false); !r) DUZ_WARN(kLogTarget, "Failed to disable window shadow: {}", r.error());
  }

  // 15–16. Pill hit regions, dismiss flag and the hit-test loop.
  app->manage(std::make_shared<HitRegions>());
  app->manage(std::make_shared<DismissArm>());
  {
    WorkerStopFlag stop;
    auto desktop = n->desktop;
    start_thread("velmora-pill-hit-test", [desktop, app, stop] { desktop->pill_hit_test_thread(app, stop); });
    app->manage(std::make_shared<HitTestStopFlag>(HitTestStopFlag{stop}));
  }

  // 17–18. Foreground tracker.
  app->manage(std::make_shared<LastExternalForeground>());
  {
    WorkerStopFlag stop;
    auto desktop = n->desktop;
    start_thread("velmora-foreground-tracker", [desktop, app, stop] { desktop->foreground_tracker_thread(app, stop); });
    app->manage(std::make_shared<ForegroundTrackerStopFlag>(ForegroundTrackerStopFlag{stop}));
  }
  return {};
}

}  // namespace duz::core
