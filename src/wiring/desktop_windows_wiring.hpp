#pragma once
// The desktop service's window-side members: the tray, audio ducking, the foreground tracker,
// the pill's hit-test loop and its watchdog. DesktopService (desktop_wiring.cpp) hands these
// members to one DesktopWindows.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/services/desktop.hpp"
#include "desktop/audio_duck.hpp"
#include "desktop/foreground_tracker.hpp"
#include "desktop/pill_hit_test.hpp"
#include "desktop/pill_watchdog.hpp"
#include "desktop/tray.hpp"

namespace duz::wiring {

class DesktopWindows {
 public:
  struct Options {
    desktop::TrayOptions tray;
    std::shared_ptr<desktop::VolumeControl> volume;
    // Made on the thread that uses it.
    std::function<std::unique_ptr<desktop::PillInputPlatform>()> pill_input;
    std::function<std::unique_ptr<desktop::ForegroundSource>()> foreground;
    std::shared_ptr<desktop::PillStackPlatform> pill_stack;
  };
  explicit DesktopWindows(Options options);
  // The program's own: the Linux platform and the build's site address.
  static std::shared_ptr<DesktopWindows> for_program();

  tl::expected<void, std::string> setup_tray(const framework::AppHandle& app,
                                             core::services::TrayIconHandler on_icon_event);
  void resync_tray(const framework::AppHandle& app);
  void rebuild_tray_microphones(const framework::AppHandle& app, const std::vector<std::string>& devices);

  void duck(const framework::AppHandle& app);
  void restore(const framework::AppHandle& app);

  void foreground_tracker_thread(const framework::AppHandle& app, const WorkerStopFlag& stop);
  void pill_hit_test_thread(const framework::AppHandle& app, const WorkerStopFlag& stop);
  void pill_watchdog(const framework::WindowRef& pill, core::services::PillEvent event);

 private:
  Options options_;
  desktop::AudioDuck duck_;
  desktop::PillWatchdog watchdog_;
};

}  // namespace duz::wiring
