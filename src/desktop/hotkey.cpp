/*
 * Puts a configured chord on one of two keyboard hooks or on the framework's global-shortcut
 * service, and turns the key signals into the start and end of a recording. A hook sends key-down
 * and key-up as booleans over a channel; one consumer thread per hook reads them and calls
 * HotkeyActions, whose application version hands starting and stopping to spawned tasks. The
 * registry is shared by the whole process: it lets each hook start once and carries the trigger
 * mode to the arming thread, so a later registration can change the mode without a new thread.
 */
#include "desktop/hotkey.hpp"

#include <cstdlib>
#include <functional>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/glue/shortcut_handlers.hpp"
#include "core/session_control.hpp"
#include "core/text_target.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::desktop {

using settings::TriggerMode;

namespace {

// Starts and stops run in spawned tasks, so a consumer thread is soon back at its channel and
// learns nothing of the outcome; a failure goes out as a kError event instead. Capturing the text
// target and the automatic start run on the calling thread.
class AppActions final : public HotkeyActions {
 public:
  explicit AppActions(framework::AppHandle app) : app_(std::move(app)) {}
  void emit_bool(std::string_view event, bool value) override { (void)core::events::emit_event_bool(app_, event, value); }
  void capture_text_target() override { core::capture_current_text_target(app_); }
  void spawn_start(bool auto_stop) override {
    spawn([app = app_, auto_stop] {
      if (auto r = core::start_recording_with_mode(app, auto_stop, core::RecordingTrigger::Shortcut); !r) {
        (void)core::events::emit_event_string(app, core::events::names::kError, r.error());
      }
    });
  }
  void spawn_release() override {
    spawn([app = app_] {
      if (auto r = core::stop_and_commit(app); !r) {
        (void)core::events::emit_event_string(app, core::events::names::kError, r.error());
      }
    });
  }
  // The qualifier is needed: without it the name would find this member, not the free function.
  void toggle_recording() override { desktop::toggle_recording(app_); }
  void auto_start_pressed() override { core::hotkey_auto_start(app_, framework::ShortcutState::Pressed); }
  void spawn_paste_last() override {
    // The paste-last command's own path: newest row, sign-in gate, delivery into the
    // foreground. It runs on the event loop like a page's call and answers here.
    auto app = app_;
    // The caller gets no result: a refused post and a failed command both end as a warning in the
    // log.
    auto posted = app->post([app] {
      framework::Invocation call;
      call.command = "paste_last_transcript";
      call.window_label = "main";
      call.responder = framework::Responder([](tl::expected<json::Json, std::string> answer) {
        if (!answer) DUZ_WARN(kHotkeyLog, "paste_last_transcript failed: {}", answer.error());
      });
      app->invoke(std::move(call));
    });
    if (!posted) DUZ_WARN(kHotkeyLog, "paste_last_transcript failed: {}", posted.error());
  }

 private:
  framework::AppHandle app_;
};

// A receive that times out on `clock` (a fake clock in tests), polling the channel briefly.
tl::expected<bool, RecvError> recv_until(Receiver<bool>& signals, Clock& clock, Instant deadline) {
  for (;;) {
    // The channel is looked at before the deadline, so a signal that has already arrived wins over
    // a timeout that is due at the same moment.
    auto value = signals.try_recv();
    if (value || value.error() == RecvError::Closed) return value;
    if (clock.now() >= deadline) return tl::unexpected(RecvError::Timeout);
    // This short wait does not follow `clock`, so the loop soon reads the clock again after a test
    // has moved it.
    value = signals.recv_timeout(Millis(2));
    if (value || value.error() == RecvError::Closed) return value;
  }
}

void act(HotkeyActions& actions, ArmingAction action) {
  switch (action) {
    case ArmingAction::None: return;
    case ArmingAction::Toggle: actions.toggle_recording(); return;
    case ArmingAction::ArmVad:
    case ArmingAction::ArmPtt:
      // The target is captured on this thread before the start task is spawned, so that task
      // cannot run ahead of the capture. The two arming actions differ only in the auto-stop flag.
      actions.emit_bool(core::events::names::kPttArmed, true);
      actions.capture_text_target();
      actions.spawn_start(action == ArmingAction::ArmVad);
      return;
    case ArmingAction::ReleasePtt:
      actions.emit_bool(core::events::names::kPttArmed, false);
      actions.spawn_release();
      return;
  }
}

// A hotkey thread that cannot start leaves a chord dead for the whole run: fatal.
void start_named(std::string name, std::function<void()> body) {
  auto thread = spawn_thread(ThreadOptions{name, 0}, std::move(body));
  if (!thread) {
    DUZ_ERROR(kHotkeyLog, "failed to spawn {}: {}", name, thread.error());
    std::abort();
  }
  thread->detach();
}

std::string_view mode_log_name(TriggerMode mode) { return settings::debug_name(mode); }

tl::expected<void, std::string> register_global_shortcut(const framework::AppHandle& app, const std::string& hotkey,
                                                         TriggerMode mode) {
  auto service = app->services().global_shortcuts;
  if (!service) return tl::unexpected(framework::service_not_registered("global-shortcut"));
  std::weak_ptr<framework::Application> weak = app;
  // The handler stays with the application's own shortcut service, so it holds the application
  // weakly; a strong handle could keep the application alive through itself. A press after the
  // application is gone does nothing.
  framework::ShortcutHandler handler = [weak, hotkey, mode](framework::ShortcutState state) {
    auto app = weak.lock();
    if (!app) return;
    // Push-to-talk does not get here, since hotkey_route sends it to a hook. Toggle forwards the
    // state as it comes; the other mode goes through the start-on-press path.
    if (mode == TriggerMode::Toggle) {
      core::forward_shortcut_state(app, hotkey, state);
    } else {
      core::start_on_shortcut_press(app, hotkey, state);
    }
  };
  // On the event loop's own thread the call must be direct: posting and then waiting below would
  // block the very thread that has to run the closure.
  if (app->is_main_thread()) return service->register_shortcut(hotkey, std::move(handler));
  auto [tx, rx] = oneshot<framework::ServiceResult>();
  auto reply = std::make_shared<OneShotSender<framework::ServiceResult>>(std::move(tx));
  auto posted = app->post([service, hotkey, handler = std::move(handler), reply]() mutable {
    (void)reply->send(service->register_shortcut(hotkey, std::move(handler)));
  });
  if (!posted) return tl::unexpected(posted.error());
  // Blocks until the event loop has registered the chord, so a caller must not hold a lock which
  // that loop needs.
  auto answer = rx.recv();
  if (!answer) return tl::unexpected(std::string("receiving on a closed channel"));
  return *answer;
}

}  // namespace

std::shared_ptr<HotkeyActions> app_hotkey_actions(framework::AppHandle app) {
  return std::make_shared<AppActions>(std::move(app));
}

void ptt_arming_thread(Receiver<bool> signals, std::shared_ptr<HotkeyActions> actions, std::shared_ptr<Clock> clock) {
  PttArming state;
  for (;;) {
    // With no deadline pending the thread sleeps until the next signal; otherwise it wakes at the
    // deadline to let the arming state move on by time alone.
    auto wait = ptt_arming_wait_until(state, clock->now());
    auto got = wait ? recv_until(signals, *clock, *wait) : signals.recv();
    if (!got && got.error() == RecvError::Closed) return;
    // Read after the wait, so a mode that register_hotkey stored while the thread slept already
    // applies to this signal.
    auto mode = hotkey_registry().active_mode();
    if (got) {
      act(*actions, ptt_arming_signal(state, *got, clock->now(), mode));
    } else {
      // Only a timeout arrives here, because a closed channel has returned above.
      act(*actions, ptt_arming_check(state, clock->now(), mode));
    }
  }
}

// Passes on changes of the key, not repeats: the signals true, true, false give one press event,
// one automatic start and one release event. The release only emits its event and stops no
// recording.
void right_alt_thread(Receiver<bool> signals, std::shared_ptr<HotkeyActions> actions) {
  bool held = false;
  while (auto down = signals.recv()) {
    if (*down && !held) {
      actions->emit_bool(core::events::names::kHotkeyRightAlt, true);
      actions->auto_start_pressed();
      held = true;
    } else if (!*down && held) {
      actions->emit_bool(core::events::names::kHotkeyRightAlt, false);
      held = false;
    }
  }
}

HotkeyRegistry& hotkey_registry() {
  static HotkeyRegistry registry;
  return registry;
}

// Only the flags are cleared. Consumer threads already running go on until their channels close,
// and the next registration starts new ones beside them.
void reset_hotkey_registry() {
  auto& r = hotkey_registry();
  r.active_trigger_mode.store(0);
  r.ctrl_win_started.store(false);
  r.right_alt_started.store(false);
}

// The order matters: Right Alt keeps its own hook even in push-to-talk, while any other chord in
// that mode goes to the Ctrl+Win hook, whatever was configured. An ordinary chord reaches the
// global service only outside push-to-talk.
HotkeyRoute hotkey_route(std::string_view configured, TriggerMode mode) {
  if (settings::is_right_alt_alias(configured)) return HotkeyRoute::RightAltHook;
  if (mode == TriggerMode::Ptt || settings::is_ctrl_win_alias(configured)) return HotkeyRoute::CtrlWinHook;
  return HotkeyRoute::GlobalShortcut;
}

tl::expected<void, std::string> register_hotkey(const HotkeyEnvironment& env, const std::string& hotkey,
                                                TriggerMode mode) {
  // Serves the warning only; the route below is chosen from the configured chord.
  auto effective = settings::effective_hotkey(hotkey, mode);
  if (effective != hotkey) {
    DUZ_WARN(kHotkeyLog,
             "hotkey: push-to-talk listens on {}, not the configured {} — only Ctrl+Win and Right Alt carry a key "
             "release",
             effective, hotkey);
  }
  auto& registry = hotkey_registry();
  switch (hotkey_route(hotkey, mode)) {
    case HotkeyRoute::RightAltHook:
      // The exchange tests and sets the guard in one step, so of two registrations only one starts
      // the threads; the other still reports success. The mode is not stored here, as
      // right_alt_thread does not read it.
      if (!registry.right_alt_started.exchange(true)) {
        auto [tx, rx] = channel<bool>();
        // std::function needs a copyable closure, so the receiver is shared by pointer and moved
        // out once the thread runs.
        auto receiver = std::make_shared<Receiver<bool>>(std::move(rx));
        auto actions = env.actions;
        start_named("velmora-right-alt", [receiver, actions] { right_alt_thread(std::move(*receiver), actions); });
        env.hooks->start_right_alt(std::move(tx));
      }
      DUZ_INFO(kHotkeyLog, "Native Windows Right Alt hook registered");
      return {};
    case HotkeyRoute::CtrlWinHook:
      // Stored outside the guard, because this is how a later registration changes the mode of the
      // running thread, and before the start, so that the first signal finds it set.
      registry.active_trigger_mode.exchange(static_cast<std::uint8_t>(mode));
      if (!registry.ctrl_win_started.exchange(true)) {
        auto [tx, rx] = channel<bool>();
        auto receiver = std::make_shared<Receiver<bool>>(std::move(rx));
        auto actions = env.actions;
        auto clock = env.clock;
        start_named("velmora-ptt-arming",
                    [receiver, actions, clock] { ptt_arming_thread(std::move(*receiver), actions, clock); });
        env.hooks->start_ctrl_win(std::move(tx));
      }
      DUZ_INFO(kHotkeyLog, "Native Windows Ctrl+Win hook registered (mode: {})", mode_log_name(mode));
      return {};
    case HotkeyRoute::GlobalShortcut: break;
  }
  if (auto r = register_global_shortcut(env.app, hotkey, mode); !r) return r;
  DUZ_INFO(kHotkeyLog, "Hotkey registered: {} (mode: {})", hotkey, mode_log_name(mode));
  return {};
}

void toggle_recording(const framework::AppHandle& app) {
  bool was_recording = false;
  if (auto shared = app->try_state<core::SharedAppState>()) {
    // The lock lasts for this statement only and is free again before the task is spawned. Without
    // shared state the press counts as a start.
    was_recording = shared->lock(core::sites::kToggleRecording)->is_recording;
  }
  // The task acts on the state seen at the press, not on the state when it gets to run.
  spawn([app, was_recording] {
    if (was_recording) {
      if (auto r = core::stop_and_commit(app); !r) {
        (void)core::events::emit_event_string(app, core::events::names::kError, r.error());
      }
    } else if (auto r = core::start_recording_with_mode(app, false, core::RecordingTrigger::Shortcut); !r) {
      (void)core::events::emit_event_string(app, core::events::names::kError, r.error());
    }
  });
}

}  // namespace duz::desktop
