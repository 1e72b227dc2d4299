// The desktop integration wired into the core. The window-side members (tray, ducking, the
// foreground tracker, the pill's hit test and watchdog) are DesktopWindows'; the input side
// (hotkeys, hooks, delivery, clipboard, focus probe) is an InputSide: X11Input over src/desktop
// and its X11 and AT-SPI backends, or NoDisplayInput where no X display is named (the headless
// host in tests, a session without X): there is nothing to listen to and no desktop to type
// into.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/glue/shortcut_handlers.hpp"
#include "core/shared_records.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/focus_probe.hpp"
#include "desktop/hotkey.hpp"
#include "desktop/injection.hpp"
#include "settings/config.hpp"
#include "util/log.hpp"
#include "wiring/desktop_windows_wiring.hpp"
#include "wiring/wiring.hpp"
#include "desktop/linux/atspi_probe.hpp"
#include "desktop/linux/keyboard_hook_threads.hpp"
#include "desktop/linux/x11_clipboard.hpp"
#include "desktop/linux/x11_injection.hpp"
#include "desktop/linux/x11_windows.hpp"

namespace duz::wiring {
namespace {

namespace services = core::services;
using core::services::DesktopService;
using settings::TriggerMode;

// A clipboard that cannot be reached (no display could be opened): every access fails with
// the reason, so staging reports the clipboard unavailable.
class UnreachableClipboard final : public desktop::ClipboardLayer {
 public:
  // Takes the reason from the failed connection attempt and repeats it on each access. Callers
  // thus get an ordinary clipboard error and need no null check.
  explicit UnreachableClipboard(std::string why) : why_(std::move(why)) {}
  tl::expected<desktop::ClipboardText, desktop::ClipboardReadError> read_text() override {
    return tl::unexpected(desktop::ClipboardReadError{false, why_});
  }
  tl::expected<void, std::string> write_text(const std::string&, bool, std::optional<desktop::ClipboardStamp>) override {
    return tl::unexpected(why_);
  }
  tl::expected<void, std::string> clear(std::optional<desktop::ClipboardStamp>) override {
    return tl::unexpected(why_);
  }

 private:
  std::string why_;
};

// Holds the clipboard where a quick-exit handler can find it, since such a handler is a plain
// function and cannot capture anything. Empty until X11Input has connected; from then on it keeps
// the clipboard alive.
std::shared_ptr<desktop::x11::X11Clipboard>& exit_clipboard() {
  static std::shared_ptr<desktop::x11::X11Clipboard> clipboard;
  return clipboard;
}

TriggerMode mode_of(std::string_view wire) {
  // A name that is not recognised is taken as Ptt and not reported as an error.
  return settings::from_wire_name<TriggerMode>(wire).value_or(TriggerMode::Ptt);
}

// The input members of the desktop service.
class InputSide {
 public:
  // ProgramDesktop deletes its input through a pointer to this base, so the destructor must be
  // virtual.
  virtual ~InputSide() = default;
  virtual tl::expected<void, std::string> register_hotkey(const framework::AppHandle& app, const std::string& hotkey,
                                                          std::string_view trigger_mode) = 0;
  virtual void paste_last_bridge_thread(Receiver<services::PasteLastSignal> signals, framework::AppHandle app) = 0;
  virtual void paste_last_hook_thread(Sender<services::PasteLastSignal> sender) = 0;
  // Probing and polling are separate members so that an implementation can answer repeated polls
  // by another route than a single probe, as X11Input does.
  virtual tl::expected<services::TextTarget, std::string> probe_text_target(std::optional<services::WindowHandle> pill) = 0;
  virtual tl::expected<services::TextTarget, std::string> poll_text_target(std::optional<services::WindowHandle> pill) = 0;
  // The poller's wait after a probe (see DesktopService::wait_for_next_poll).
  virtual void wait_for_next_poll(Clock& clock, Duration period, const WorkerStopFlag& stop) {
    // The default turns the period into a deadline on the caller's clock and waits on the stop
    // flag. NoDisplayInput keeps it; X11Input replaces it.
    stop.wait_until(clock, clock.now() + period);
  }
  virtual std::optional<services::WindowHandle> foreground_window() = 0;
  virtual std::optional<services::WindowInfo> window_info(services::WindowHandle hwnd) = 0;
  virtual services::ProbeReport probe_target_blocking(std::optional<services::WindowHandle> pill,
                                                      const std::vector<std::optional<services::WindowHandle>>& discard_in,
                                                      const std::vector<std::optional<services::WindowHandle>>& disqualify_in,
                                                      const std::optional<services::TextTarget>& start_target) = 0;
  virtual services::InjectOutcome inject_text(const std::string& text, const services::DeliveryTarget& target) = 0;
};

// The input side on X11. Its platform parts are made on first use.
class X11Input final : public InputSide {
 public:
  // Uses hooks() but not parts(), so registering a hotkey neither connects the clipboard nor sets
  // up the focus probe. The name of the trigger mode is converted by mode_of.
  tl::expected<void, std::string> register_hotkey(const framework::AppHandle& app, const std::string& hotkey,
                                                  std::string_view trigger_mode) override {
    desktop::HotkeyEnvironment env{app, desktop::app_hotkey_actions(app), hooks(), clock_of(app)};
    return desktop::register_hotkey(env, hotkey, mode_of(trigger_mode));
  }
  void paste_last_bridge_thread(Receiver<services::PasteLastSignal> signals, framework::AppHandle app) override {
    desktop::paste_last_bridge_thread(std::move(signals), desktop::app_hotkey_actions(app));
  }
  void paste_last_hook_thread(Sender<services::PasteLastSignal> sender) override {
    // Passes the system clock directly, as no application handle is available here to look up the
    // core's.
    desktop::x11::paste_last_hook_thread(std::move(sender), system_clock());
  }
  tl::expected<services::TextTarget, std::string> probe_text_target(std::optional<services::WindowHandle> pill) override {
    // A single probe asks the focus platform directly and leaves the polling object alone.
    return desktop::probe_text_target(*parts().focus, pill);
  }
  tl::expected<services::TextTarget, std::string> poll_text_target(std::optional<services::WindowHandle> pill) override {
    // Goes through the same PollingProbe that wait_for_next_poll waits on, so the two calls work
    // as a pair: probe, wait, probe again.
    return parts().polling->probe(pill);
  }
  // The caller's clock is ignored because the PollingProbe was given its own when it was built;
  // only the period and the stop flag are passed on.
  void wait_for_next_poll(Clock&, Duration period, const WorkerStopFlag& stop) override {
    parts().polling->wait(period, stop);
  }
  std::optional<services::WindowHandle> foreground_window() override { return parts().injection->foreground_window(); }
  std::optional<services::WindowInfo> window_info(services::WindowHandle hwnd) override {
    // Uses the calling thread's own X connection, not one kept in parts(). Without a connection,
    // or when the facts about the window cannot be had, the answer is empty.
    auto c = desktop::x11::thread_connection();
    if (!c) return std::nullopt;
    auto facts = desktop::x11::window_facts(**c, static_cast<::Window>(hwnd));
    if (!facts) return std::nullopt;
    // The title is moved out of facts, so facts must not be used after this.
    return services::WindowInfo{facts->resource_base, facts->process_id, std::move(facts->title)};
  }
  services::ProbeReport probe_target_blocking(std::optional<services::WindowHandle> pill,
                                              const std::vector<std::optional<services::WindowHandle>>& discard_in,
                                              const std::vector<std::optional<services::WindowHandle>>& disqualify_in,
                                              const std::optional<services::TextTarget>& start_target) override {
    return desktop::probe_target_blocking(*parts().injection, pill, discard_in, disqualify_in, start_target);
  }
  services::InjectOutcome inject_text(const std::string& text, const services::DeliveryTarget& target) override {
    return desktop::inject_text(*parts().injection, text, target);
  }

 private:
  // The platform objects that depend on each other. polling is built on a reference to the object
  // in focus, so focus must stay declared before it: members are destroyed in reverse order, and
  // polling then goes first.
  struct Parts {
    std::shared_ptr<desktop::ClipboardStager> clipboard;
    std::shared_ptr<desktop::FocusPlatform> focus;
    std::unique_ptr<desktop::PollingProbe> polling;
    std::shared_ptr<desktop::InjectionPlatform> injection;
  };

  // Prefers the core's registered clock and falls back to the system clock when there is none.
  static std::shared_ptr<Clock> clock_of(const framework::AppHandle& app) {
    if (auto clock = app->try_state<core::CoreClock>(); clock && clock->clock) return clock->clock;
    return system_clock();
  }

  std::shared_ptr<desktop::HookThreads> hooks() {
    // Registrations may come from several threads, yet they must all get the same hook threads
    // object; call_once creates it on the first one.
    std::call_once(hooks_once_, [this] { hooks_ = std::make_shared<desktop::x11::X11HookThreads>(system_clock()); });
    return hooks_;
  }

  // Builds all the parts together on first use. The first caller bears the cost, and callers
  // arriving meanwhile wait until everything is ready.
  const Parts& parts() {
    std::call_once(parts_once_, [this] {
      auto clock = system_clock();
      std::shared_ptr<desktop::ClipboardLayer> layer;
      if (auto started = desktop::x11::X11Clipboard::start(clock)) {
        // Published before the exit handler is registered, so the handler finds it whenever it
        // runs.
        exit_clipboard() = *started;
        layer = *started;
        // What we own at exit goes to a clipboard manager, if one runs. The program ends by
        // quick exit (core::run), which runs these handlers and not the atexit ones.
        std::at_quick_exit([] {
          // Tests the pointer because it is shared state that starts out empty.
          if (auto& c = exit_clipboard()) c->save_to_manager();
        });
      } else {
        DUZ_WARN(desktop::kClipboardLog, "clipboard: no X connection: {}", started.error());
        layer = std::make_shared<UnreachableClipboard>(started.error());
      }
      // The order matters from here on: the stager and the focus platform go into the objects
      // built after them, so they have to exist first.
      parts_.clipboard = std::make_shared<desktop::ClipboardStager>(layer, clock);
      parts_.focus = std::make_shared<desktop::x11::AtspiFocusPlatform>(clock);
      parts_.polling = std::make_unique<desktop::PollingProbe>(*parts_.focus, clock);
      parts_.injection = std::make_shared<desktop::x11::X11Injection>(parts_.clipboard, parts_.focus, clock);
    });
    return parts_;
  }

  // Hooks and parts have a flag each, so using one does not bring up the other.
  std::once_flag hooks_once_;
  std::shared_ptr<desktop::HookThreads> hooks_;
  std::once_flag parts_once_;
  // Empty until parts() has run; read it through that method only.
  Parts parts_;
};

// The input side where no X display is named. Nothing listens for chords and nothing is
// typed, and neither is a failure of setup: the rest of the program (windows, sessions, the
// history) runs as on a desktop. Every probe answers the reason, and a delivery is refused
// with it (the transcript stays in the history).
class NoDisplayInput final : public InputSide {
 public:
  // The one reason used for failed probes and refused deliveries, so both tell the user the same
  // thing.
  static constexpr const char* kReason = "no X display (DISPLAY is not set)";

  tl::expected<void, std::string> register_hotkey(const framework::AppHandle&, const std::string&,
                                                  std::string_view) override {
    // Reports success although nothing was registered, so that setup does not stop for want of a
    // display.
    return {};
  }
  // Returning at once destroys the channel end that was passed in by value, so this side holds
  // nothing open.
  void paste_last_bridge_thread(Receiver<services::PasteLastSignal>, framework::AppHandle) override {}
  void paste_last_hook_thread(Sender<services::PasteLastSignal>) override {}
  tl::expected<services::TextTarget, std::string> probe_text_target(std::optional<services::WindowHandle>) override {
    return tl::unexpected(std::string(kReason));
  }
  tl::expected<services::TextTarget, std::string> poll_text_target(std::optional<services::WindowHandle>) override {
    return tl::unexpected(std::string(kReason));
  }
  // No foreground window and no window details is a normal answer here, not an error.
  std::optional<services::WindowHandle> foreground_window() override { return std::nullopt; }
  std::optional<services::WindowInfo> window_info(services::WindowHandle) override { return std::nullopt; }
  services::ProbeReport probe_target_blocking(std::optional<services::WindowHandle>,
                                              const std::vector<std::optional<services::WindowHandle>>&,
                                              const std::vector<std::optional<services::WindowHandle>>&,
                                              const std::optional<services::TextTarget>&) override {
    // A default-constructed report: nothing was probed, and this return type has no error branch
    // to carry the reason.
    return {};
  }
  services::InjectOutcome inject_text(const std::string&, const services::DeliveryTarget&) override {
    // Refuses without looking at the text or the target and attaches kReason, so a delivery is
    // never reported as done.
    return services::InjectOutcome{services::InjectOutcome::Kind::Refused,
                                   services::DeliveryError{services::DeliveryError::Kind::Unsafe, kReason},
                                   {}};
  }
};

// The service the core sees. It adds almost no logic of its own: window members go to
// DesktopWindows and most input members to the chosen InputSide, so the difference between having
// a display and not is settled once, when it is constructed.
class ProgramDesktop final : public DesktopService {
 public:
  ProgramDesktop(std::shared_ptr<DesktopWindows> windows, std::unique_ptr<InputSide> input)
      : windows_(std::move(windows)), input_(std::move(input)) {}

  // ---- input ------------------------------------------------------------------------------
  tl::expected<void, std::string> register_hotkey(const framework::AppHandle& app, const std::string& hotkey,
                                                  std::string_view trigger_mode) override {
    return input_->register_hotkey(app, hotkey, trigger_mode);
  }
  std::string effective_hotkey(std::string_view hotkey, std::string_view trigger_mode) override {
    // Worked out from the settings rules alone without asking input_, so the answer is the same
    // with and without a display.
    return settings::effective_hotkey(hotkey, mode_of(trigger_mode));
  }
  // This and the next member also bypass input_. Recording can therefore be toggled from inside
  // the program even when no hotkeys are being listened for.
  void toggle_recording(const framework::AppHandle& app) override { desktop::toggle_recording(app); }
  void clear_auto_start_pending() override { core::clear_auto_start_state(); }
  void paste_last_bridge_thread(Receiver<services::PasteLastSignal> signals, framework::AppHandle app) override {
    input_->paste_last_bridge_thread(std::move(signals), std::move(app));
  }
  void paste_last_hook_thread(Sender<services::PasteLastSignal> sender) override {
    input_->paste_last_hook_thread(std::move(sender));
  }
  tl::expected<services::TextTarget, std::string> probe_text_target(std::optional<services::WindowHandle> pill) override {
    return input_->probe_text_target(pill);
  }
  tl::expected<services::TextTarget, std::string> poll_text_target(std::optional<services::WindowHandle> pill) override {
    return input_->poll_text_target(pill);
  }
  void wait_for_next_poll(Clock& clock, Duration period, const WorkerStopFlag& stop) override {
    // Must reach the same input object as poll_text_target, because on X11 the wait belongs to the
    // probe that does the polling.
    input_->wait_for_next_poll(clock, period, stop);
  }
  std::optional<services::WindowHandle> foreground_window() override { return input_->foreground_window(); }
  std::optional<services::WindowInfo> window_info(services::WindowHandle hwnd) override {
    return input_->window_info(hwnd);
  }
  services::ProbeReport probe_target_blocking(std::optional<services::WindowHandle> pill,
                                              const std::vector<std::optional<services::WindowHandle>>& discard_in,
                                              const std::vector<std::optional<services::WindowHandle>>& disqualify_in,
                                              const std::optional<services::TextTarget>& start_target) override {
    return input_->probe_target_blocking(pill, discard_in, disqualify_in, start_target);
  }
  services::InjectOutcome inject_text(const std::string& text, const services::DeliveryTarget& target) override {
    return input_->inject_text(text, target);
  }

  // ---- windows ----------------------------------------------------------------------------
  void foreground_tracker_thread(framework::AppHandle app, WorkerStopFlag stop) override {
    // The handle and the stop flag are held by value in this frame, so the references passed on
    // stay valid for as long as the loop runs.
    windows_->foreground_tracker_thread(app, stop);
  }
  void pill_hit_test_thread(framework::AppHandle app, WorkerStopFlag stop) override {
    // As with the tracker, this call blocks until the loop ends, so it needs a thread of its own.
    windows_->pill_hit_test_thread(app, stop);
  }
  void pill_watchdog(const framework::WindowRef& pill, services::PillEvent event) override {
    windows_->pill_watchdog(pill, event);
  }
  tl::expected<void, std::string> setup_tray(const framework::AppHandle& app,
                                             services::TrayIconHandler on_icon_event) override {
    return windows_->setup_tray(app, std::move(on_icon_event));
  }
  void resync_tray(const framework::AppHandle& app) override { windows_->resync_tray(app); }
  void rebuild_tray_microphones(const framework::AppHandle& app, const std::vector<std::string>& devices) override {
    windows_->rebuild_tray_microphones(app, devices);
  }
  void duck(const framework::AppHandle& app) override { windows_->duck(app); }
  void restore(const framework::AppHandle& app) override { windows_->restore(app); }

 private:
  std::shared_ptr<DesktopWindows> windows_;
  // Owned by this service alone, and not null: the members above use it without a check.
  std::unique_ptr<InputSide> input_;
};

}  // namespace

// Chooses the input side once, at wiring time, so a later change to DISPLAY has no effect. The
// window side is the same in both cases.
void wire_desktop(core::RunOptions& options, core::commands::CommandBodies&) {
  const char* display = std::getenv("DISPLAY");
  std::unique_ptr<InputSide> input;
  // Only tests that a display is named, not that it can be reached: ":0" selects X11Input and an
  // empty value counts as unset. If the connection then fails, X11Input deals with that itself,
  // for instance through UnreachableClipboard.
  if (display && *display) input = std::make_unique<X11Input>();
  else input = std::make_unique<NoDisplayInput>();
  options.neighbours.desktop = std::make_shared<ProgramDesktop>(DesktopWindows::for_program(), std::move(input));
}

}  // namespace duz::wiring
