#include "wiring/desktop_windows_wiring.hpp"

#include "context/build_settings.hpp"
#include "desktop/linux/pulse_volume.hpp"

namespace duz::wiring {

DesktopWindows::DesktopWindows(Options options) : options_(std::move(options)), duck_(options_.volume) {}

std::shared_ptr<DesktopWindows> DesktopWindows::for_program() {
  Options options;
  options.tray.site_url = context::build::kSiteUrl;
  options.volume = desktop::linux::make_pulse_volume_control();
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

}  // namespace duz::wiring
