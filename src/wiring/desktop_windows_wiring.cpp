/*
 * Connects the window-side desktop code to the application handle and to the X11 and PulseAudio
 * backends. Most members look up the records they need in the handle and pass them to a function
 * or object in the desktop code. The two thread members instead run a loop on the calling thread
 * until it ends, with lambdas that look windows up again as it goes. The hit-test loop also drives
 * the pill's watchdog, the same one that pill_watchdog feeds from outside.
 */
#include "wiring/desktop_windows_wiring.hpp"

#include "context/build_settings.hpp"
#include "core/dashboard.hpp"
#include "core/events.hpp"
#include "desktop/linux/pulse_volume.hpp"
#include "desktop/linux/x11_foreground.hpp"
#include "desktop/linux/x11_pill_input.hpp"
#include "desktop/linux/x11_pill_stack.hpp"

namespace duz::wiring {

namespace {

using core::services::WindowHandle;

// Gives nothing both for a window that does not exist and for one that has no native handle, so
// callers treat the two alike.
std::optional<WindowHandle> handle_of(const framework::WindowRef& window) {
  if (!window) return std::nullopt;
  auto handle = window->native_handle();
  if (!handle) return std::nullopt;
  return *handle;
}

}  // namespace

DesktopWindows::DesktopWindows(Options options)
    : options_(std::move(options)), duck_(options_.volume), watchdog_(*options_.pill_stack) {}

std::shared_ptr<DesktopWindows> DesktopWindows::for_program() {
  Options options;
  options.tray.site_url = context::build::kSiteUrl;
  options.volume = desktop::linux::make_pulse_volume_control();
  // Only factories are stored for the pill input and the foreground source, whereas the volume
  // control and the pill stack are made right here on the calling thread.
  options.pill_input = [] { return desktop::linux::make_x11_pill_input(); };
  options.foreground = [] { return desktop::linux::make_x11_foreground_source(); };
  options.pill_stack = desktop::linux::make_x11_pill_stack();
  return std::make_shared<DesktopWindows>(std::move(options));
}

tl::expected<void, std::string> DesktopWindows::setup_tray(const framework::AppHandle& app,
                                                           core::services::TrayIconHandler on_icon_event) {
  return desktop::setup_tray(app, options_.tray, std::move(on_icon_event));
}

void DesktopWindows::resync_tray(const framework::AppHandle& app) { desktop::resync_tray(app); }

void DesktopWindows::rebuild_tray_microphones(const framework::AppHandle& app, const std::vector<std::string>& devices) {
  desktop::rebuild_tray_microphones(app, devices);
}

void DesktopWindows::duck(const framework::AppHandle& app) { duck_.duck(*app->state<core::SharedAppState>()); }

void DesktopWindows::restore(const framework::AppHandle& app) { duck_.restore(*app->state<core::SharedAppState>()); }

void DesktopWindows::foreground_tracker_thread(const framework::AppHandle& app, const WorkerStopFlag& stop) {
  auto source = options_.foreground();
  auto last = app->state<core::LastExternalForeground>();
  auto clock = app->state<core::CoreClock>()->clock;
  // Collects the handles anew on each call, because windows can appear or close while the loop
  // runs. A window without a handle stays in the list as an empty entry.
  auto own_windows = [&app] {
    std::vector<std::optional<WindowHandle>> own;
    for (const auto& label : app->window_labels()) own.push_back(handle_of(app->get_window(label)));
    return own;
  };
  desktop::foreground_tracker_loop(own_windows, *source, *last, *clock, stop);
}

void DesktopWindows::pill_hit_test_thread(const framework::AppHandle& app, const WorkerStopFlag& stop) {
  auto platform = options_.pill_input();
  auto regions = app->state<core::HitRegions>();
  auto arm = app->state<core::DismissArm>();
  auto clock = app->state<core::CoreClock>()->clock;
  desktop::PillHitTest::Hooks hooks;
  // The hooks capture app by reference, which holds because the loop runs inside this function.
  hooks.outside_click = [&app] {
    (void)core::events::emit_event_unit(app, core::events::names::kPillOutsideClick);
  };
  hooks.watchdog_tick = [this, &app] { pill_watchdog(app->get_window(core::kPillLabel), core::services::PillEvent::Tick); };
  desktop::PillHitTest loop(*platform, std::move(hooks));
  // The handle is asked of the host once per window, not on every pass.
  framework::WindowRef known;
  std::optional<WindowHandle> handle;
  auto pill = [&]() -> std::optional<WindowHandle> {
    auto window = app->get_window(core::kPillLabel);
    // Asks again when the window has changed, and also as long as no handle was found, so a window
    // that gets its native handle late is still picked up.
    if (window != known || !handle) {
      known = window;
      handle = handle_of(window);
    }
    return handle;
  };
  desktop::pill_hit_test_loop(loop, pill, *regions, *arm, *clock, stop);
}

void DesktopWindows::pill_watchdog(const framework::WindowRef& pill, core::services::PillEvent event) {
  watchdog_.run(handle_of(pill), event);
}

}  // namespace duz::wiring
