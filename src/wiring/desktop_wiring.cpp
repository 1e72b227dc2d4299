// Desktop integration on X11: the core's DesktopService over src/desktop (hotkeys, hooks,
// delivery, clipboard, focus probe) and its X11 and AT-SPI backends. Without an X display
// (the headless host in tests) the stand-in stays: there is no desktop to integrate with.
#include <cstdlib>
#include <mutex>

#include "core/glue/shortcut_handlers.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/focus_probe.hpp"
#include "desktop/hotkey.hpp"
#include "desktop/injection.hpp"
#include "settings/config.hpp"
#include "util/log.hpp"
#include "wiring/wiring.hpp"
#include "desktop/linux/atspi_probe.hpp"
#include "desktop/linux/keyboard_hook_threads.hpp"
#include "desktop/linux/x11_clipboard.hpp"
#include "desktop/linux/x11_injection.hpp"

namespace duz::wiring {
namespace {

namespace services = core::services;
using settings::TriggerMode;

// A clipboard that cannot be reached (no display could be opened): every access fails with
// the reason, so staging reports the clipboard unavailable.
class UnreachableClipboard final : public desktop::ClipboardLayer {
 public:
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

std::shared_ptr<desktop::x11::X11Clipboard>& exit_clipboard() {
  static std::shared_ptr<desktop::x11::X11Clipboard> clipboard;
  return clipboard;
}

TriggerMode mode_of(std::string_view wire) {
  return settings::from_wire_name<TriggerMode>(wire).value_or(TriggerMode::Ptt);
}

class X11Desktop final : public services::DesktopService {
 public:
  tl::expected<void, std::string> register_hotkey(const framework::AppHandle& app, const std::string& hotkey,
                                                  std::string_view trigger_mode) override {
    desktop::HotkeyEnvironment env{app, desktop::app_hotkey_actions(app), hooks(), clock_of(app)};
    return desktop::register_hotkey(env, hotkey, mode_of(trigger_mode));
  }
  std::string effective_hotkey(std::string_view hotkey, std::string_view trigger_mode) override {
    return settings::effective_hotkey(hotkey, mode_of(trigger_mode));
  }
  void toggle_recording(const framework::AppHandle& app) override { desktop::toggle_recording(app); }
  void clear_auto_start_pending() override { core::clear_auto_start_state(); }

  void paste_last_bridge_thread(Receiver<services::PasteLastSignal> signals, framework::AppHandle app) override {
    desktop::paste_last_bridge_thread(std::move(signals), desktop::app_hotkey_actions(app));
  }
  void paste_last_hook_thread(Sender<services::PasteLastSignal> sender) override {
    desktop::x11::paste_last_hook_thread(std::move(sender), system_clock());
  }

  tl::expected<services::TextTarget, std::string> probe_text_target(std::optional<services::WindowHandle> pill) override {
    return desktop::probe_text_target(*parts().focus, pill);
  }
  std::optional<services::WindowHandle> foreground_window() override { return parts().injection->foreground_window(); }
  services::ProbeReport probe_target_blocking(std::optional<services::WindowHandle> pill,
                                              const std::vector<std::optional<services::WindowHandle>>& discard_in,
                                              const std::vector<std::optional<services::WindowHandle>>& disqualify_in,
                                              const std::optional<services::TextTarget>& start_target) override {
    return desktop::probe_target_blocking(*parts().injection, pill, discard_in, disqualify_in, start_target);
  }
  services::InjectOutcome inject_text(const std::string& text, const services::DeliveryTarget& target) override {
    return desktop::inject_text(*parts().injection, text, target);
  }

  // ---- Desktop windows, tray and ducking: stand-ins until that work joins here ----------
  void foreground_tracker_thread(framework::AppHandle, WorkerStopFlag) override {}
  void pill_hit_test_thread(framework::AppHandle, WorkerStopFlag) override {}
  void pill_watchdog(const framework::WindowRef&, services::PillEvent) override {}
  tl::expected<void, std::string> setup_tray(const framework::AppHandle&, services::TrayIconHandler) override {
    return {};
  }
  void resync_tray(const framework::AppHandle&) override {}
  void rebuild_tray_microphones(const framework::AppHandle&, const std::vector<std::string>&) override {}
  void duck(const framework::AppHandle&) override {}
  void restore(const framework::AppHandle&) override {}
  // ---- end of the stand-ins ---------------------------------------------------------------

 private:
  struct Parts {
    std::shared_ptr<desktop::ClipboardStager> clipboard;
    std::shared_ptr<desktop::FocusPlatform> focus;
    std::shared_ptr<desktop::InjectionPlatform> injection;
  };

  static std::shared_ptr<Clock> clock_of(const framework::AppHandle& app) {
    if (auto clock = app->try_state<core::CoreClock>(); clock && clock->clock) return clock->clock;
    return system_clock();
  }

  std::shared_ptr<desktop::HookThreads> hooks() {
    std::call_once(hooks_once_, [this] { hooks_ = std::make_shared<desktop::x11::X11HookThreads>(system_clock()); });
    return hooks_;
  }

  const Parts& parts() {
    std::call_once(parts_once_, [this] {
      auto clock = system_clock();
      std::shared_ptr<desktop::ClipboardLayer> layer;
      if (auto started = desktop::x11::X11Clipboard::start(clock)) {
        exit_clipboard() = *started;
        layer = *started;
        // What we own at exit goes to a clipboard manager, if one runs.
        std::atexit([] {
          if (auto& c = exit_clipboard()) c->save_to_manager();
        });
      } else {
        DUZ_WARN(desktop::kClipboardLog, "clipboard: no X connection: {}", started.error());
        layer = std::make_shared<UnreachableClipboard>(started.error());
      }
      parts_.clipboard = std::make_shared<desktop::ClipboardStager>(layer, clock);
      parts_.focus = std::make_shared<desktop::x11::AtspiFocusPlatform>(clock);
      parts_.injection = std::make_shared<desktop::x11::X11Injection>(parts_.clipboard, parts_.focus, clock);
    });
    return parts_;
  }

  std::once_flag hooks_once_;
  std::shared_ptr<desktop::HookThreads> hooks_;
  std::once_flag parts_once_;
  Parts parts_;
};

}  // namespace

void wire_desktop(core::RunOptions& options, core::commands::CommandBodies&) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  options.neighbours.desktop = std::make_shared<X11Desktop>();
}

}  // namespace duz::wiring
