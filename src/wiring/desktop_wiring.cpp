// The desktop integration wired into the core. The window-side members (tray, ducking, the
// foreground tracker, the pill's hit test and watchdog) are DesktopWindows'; the others keep
// their stand-ins here until the input side is built.
#include <memory>

#include "core/services/neighbours.hpp"
#include "wiring/desktop_windows_wiring.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {

namespace {

using core::services::DesktopService;

class ProgramDesktop final : public DesktopService {
 public:
  explicit ProgramDesktop(std::shared_ptr<DesktopWindows> windows)
      : windows_(std::move(windows)), stand_in_(core::services::unbuilt_neighbours().desktop) {}

  tl::expected<void, std::string> register_hotkey(const framework::AppHandle& app, const std::string& hotkey,
                                                  std::string_view trigger_mode) override {
    return stand_in_->register_hotkey(app, hotkey, trigger_mode);
  }
  std::string effective_hotkey(std::string_view hotkey, std::string_view trigger_mode) override {
    return stand_in_->effective_hotkey(hotkey, trigger_mode);
  }
  void toggle_recording(const framework::AppHandle& app) override { stand_in_->toggle_recording(app); }
  void clear_auto_start_pending() override { stand_in_->clear_auto_start_pending(); }
  void paste_last_bridge_thread(Receiver<core::services::PasteLastSignal> signals, framework::AppHandle app) override {
    stand_in_->paste_last_bridge_thread(std::move(signals), std::move(app));
  }
  void paste_last_hook_thread(Sender<core::services::PasteLastSignal> sender) override {
    stand_in_->paste_last_hook_thread(std::move(sender));
  }
  tl::expected<core::services::TextTarget, std::string> probe_text_target(
      std::optional<core::services::WindowHandle> pill) override {
    return stand_in_->probe_text_target(pill);
  }
  std::optional<core::services::WindowHandle> foreground_window() override { return stand_in_->foreground_window(); }
  core::services::ProbeReport probe_target_blocking(
      std::optional<core::services::WindowHandle> pill,
      const std::vector<std::optional<core::services::WindowHandle>>& discard_in,
      const std::vector<std::optional<core::services::WindowHandle>>& disqualify_start_in,
      const std::optional<core::services::TextTarget>& start_target) override {
    return stand_in_->probe_target_blocking(pill, discard_in, disqualify_start_in, start_target);
  }
  core::services::InjectOutcome inject_text(const std::string& text, const core::services::DeliveryTarget& target) override {
    return stand_in_->inject_text(text, target);
  }

  void foreground_tracker_thread(framework::AppHandle app, WorkerStopFlag stop) override {
    windows_->foreground_tracker_thread(app, stop);
  }
  void pill_hit_test_thread(framework::AppHandle app, WorkerStopFlag stop) override {
    windows_->pill_hit_test_thread(app, stop);
  }
  void pill_watchdog(const framework::WindowRef& pill, core::services::PillEvent event) override {
    windows_->pill_watchdog(pill, event);
  }

  tl::expected<void, std::string> setup_tray(const framework::AppHandle& app,
                                             core::services::TrayIconHandler on_icon_event) override {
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
  std::shared_ptr<DesktopService> stand_in_;
};

}  // namespace

void wire_desktop(core::RunOptions& options, core::commands::CommandBodies&) {
  options.neighbours.desktop = std::make_shared<ProgramDesktop>(DesktopWindows::for_program());
}

}  // namespace duz::wiring
