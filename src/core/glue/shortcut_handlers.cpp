/*
 * Turns shortcut presses into recording sessions. Toggle presses pass through one atomic state,
 * idle to pending to started, so that repeated presses can't start two sessions; vad presses start
 * one without it. The start itself runs on a spawned task, so the handler returns at once, and its
 * failure reaches the pages as an error event.
 */
#include "core/glue/shortcut_handlers.hpp"

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/session_control.hpp"
#include "core/text_target.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::core {

namespace {
constexpr LockSite kAutoStartRecordingCheck{"hotkey_auto_start", kHotkeyLogTarget};

void auto_start_task(framework::AppHandle app) {
  auto started = start_recording_with_mode(app, true, RecordingTrigger::Shortcut);
  if (started) {
    auto_start_state().store(kAutoStartStarted);
    return;
  }
  // Idle is restored before the error goes out, so a press made in response to it can start again.
  auto_start_state().store(kAutoStartIdle);
  (void)events::emit_event_string(app, events::names::kError, started.error());
}

// A session that ended without stop and commit (its device failed) left the state at
// "started": nothing records any more, so the guard must not keep refusing every press.
bool claim_stale_start(const framework::AppHandle& app) {
  // Without the shared state it can't be known that recording ended, so the guard stays in place.
  bool recording = true;
  if (auto shared = app->try_state<SharedAppState>()) recording = shared->lock(kAutoStartRecordingCheck)->is_recording;
  if (recording) return false;
  std::uint8_t expected = kAutoStartStarted;
  // Of two presses that both find the stale state, only one makes the exchange and starts.
  return auto_start_state().compare_exchange_strong(expected, kAutoStartPending);
}
}  // namespace

std::atomic<std::uint8_t>& auto_start_state() {
  static std::atomic<std::uint8_t> state{kAutoStartIdle};
  return state;
}

void clear_auto_start_state() { auto_start_state().store(kAutoStartIdle); }

void hotkey_auto_start(const framework::AppHandle& app, framework::ShortcutState state) {
  if (state == framework::ShortcutState::Released) return;
  // Runs before the guard, so a press that is then refused also updates the captured target.
  capture_current_text_target(app);
  std::uint8_t expected = kAutoStartIdle;
  if (!auto_start_state().compare_exchange_strong(expected, kAutoStartPending)) {
    // The failed exchange has put the observed state in `expected`. Pending is refused outright;
    // Started gets the stale check.
    if (expected != kAutoStartStarted || !claim_stale_start(app)) return;
  }
  spawn([app] { auto_start_task(app); });
}

void start_from_shortcut_task(framework::AppHandle app) {
  if (auto started = start_recording_with_mode(app, true, RecordingTrigger::Shortcut); !started) {
    (void)events::emit_event_string(app, events::names::kError, started.error());
  }
}

void start_on_shortcut_press(const framework::AppHandle& app, const std::string&, framework::ShortcutState state) {
  if (state != framework::ShortcutState::Pressed) return;
  spawn([app] { start_from_shortcut_task(app); });
}

void forward_shortcut_state(const framework::AppHandle& app, const std::string&, framework::ShortcutState state) {
  hotkey_auto_start(app, state);
}

}  // namespace duz::core
