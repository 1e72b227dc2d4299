#pragma once
// Hotkey registration and the hotkey threads: `register_hotkey` puts the configured chord on
// the Ctrl+Win hook, the Right Alt hook or the framework's global-shortcut service; the
// consumer threads turn the hooks' signals into events and the small start, stop and
// paste-last tasks. Log target "vozozivorize_dod::hotkey".
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/keyboard_hooks.hpp"
#include "framework/app.hpp"
#include "settings/config.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"

namespace duz::desktop {

inline constexpr std::string_view kHotkeyLog = "vozozivorize_dod::hotkey";

// What the hotkey threads do to the program (the real one acts on the application; tests
// record).
class HotkeyActions {
 public:
  virtual ~HotkeyActions() = default;
  virtual void emit_bool(std::string_view event, bool value) = 0;
  virtual void capture_text_target() = 0;
  // ptt_start_task (auto_stop false) or vad_start_task (auto_stop true).
  virtual void spawn_start(bool auto_stop) = 0;
  virtual void spawn_release() = 0;  // ptt_release_task
  virtual void toggle_recording() = 0;
  virtual void auto_start_pressed() = 0;  // hotkey_auto_start with Pressed
  virtual void spawn_paste_last() = 0;    // paste_last_task
};

// Makes the actions of one application.
std::shared_ptr<HotkeyActions> app_hotkey_actions(framework::AppHandle app);

// The hook threads the platform runs; each sends on its sender until the process ends.
class HookThreads {
 public:
  virtual ~HookThreads() = default;
  virtual void start_ctrl_win(Sender<bool> sender) = 0;
  virtual void start_right_alt(Sender<bool> sender) = 0;
};

// The consumer loops (each returns when its channel closes).
void ptt_arming_thread(Receiver<bool> signals, std::shared_ptr<HotkeyActions> actions, std::shared_ptr<Clock> clock);
void right_alt_thread(Receiver<bool> signals, std::shared_ptr<HotkeyActions> actions);
template <typename Signal>
void paste_last_bridge_thread(Receiver<Signal> signals, std::shared_ptr<HotkeyActions> actions) {
  while (signals.recv()) actions->spawn_paste_last();
}

// ACTIVE_TRIGGER_MODE, the run-once guards of the two hooks and their sender cells.
struct HotkeyRegistry {
  std::atomic<std::uint8_t> active_trigger_mode{0};
  std::atomic<bool> ctrl_win_started{false};
  std::atomic<bool> right_alt_started{false};
  settings::TriggerMode active_mode() const {
    return static_cast<settings::TriggerMode>(active_trigger_mode.load());
  }
};
HotkeyRegistry& hotkey_registry();
// Tests: a fresh registry (the hooks may be started again).
void reset_hotkey_registry();

// Where the chord goes, and whether the chord differs from what is listened on.
enum class HotkeyRoute : std::uint8_t { CtrlWinHook, RightAltHook, GlobalShortcut };
HotkeyRoute hotkey_route(std::string_view configured, settings::TriggerMode mode);

// The registration. The global-shortcut route registers with `app`'s service on the event
// loop's thread, the caller waiting for the answer.
struct HotkeyEnvironment {
  framework::AppHandle app;
  std::shared_ptr<HotkeyActions> actions;
  std::shared_ptr<HookThreads> hooks;
  std::shared_ptr<Clock> clock;
};
tl::expected<void, std::string> register_hotkey(const HotkeyEnvironment& env, const std::string& hotkey,
                                                settings::TriggerMode mode);

// "toggle_recording": reads whether a session records and spawns the matching task.
void toggle_recording(const framework::AppHandle& app);

}  // namespace duz::desktop
