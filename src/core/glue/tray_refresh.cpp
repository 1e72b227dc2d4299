/*
 * One atomic flag admits a single enumeration at a time. The thread that reads the devices clears
 * it, then posts the menu rebuild, so a new enumeration may begin while the rebuild still waits.
 */
#include "core/glue/tray_refresh.hpp"

#include <atomic>

#include "core/log_targets.hpp"
#include "core/services/neighbours.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::core::glue {

namespace {
std::atomic<bool> enumeration_busy{false};
}  // namespace

bool tray_enumeration_busy() { return enumeration_busy.load(std::memory_order_acquire); }

void refresh_microphones_on_tray_event(const framework::AppHandle& app, services::TrayIconEvent event) {
  if (event != services::TrayIconEvent::Enter) return;
  // The exchange tests and claims in one step; a previous value of true means another thread is
  // reading, and this event is dropped.
  if (enumeration_busy.exchange(true, std::memory_order_acq_rel)) return;
  auto neighbours = app->state<services::Neighbours>();
  auto audio = neighbours->audio;
  auto desktop = neighbours->desktop;
  auto started = spawn_thread({"velmora-tray-mics"}, [app, audio, desktop] {
    auto devices = audio->enumerate_capture_devices();
    enumeration_busy.store(false, std::memory_order_release);
    // A failed enumeration keeps the tray's list as it was.
    if (!devices) return;
    (void)app->post([app, desktop, names = std::move(*devices)] { desktop->rebuild_tray_microphones(app, names); });
  });
  if (!started) {
    // The thread body never ran, so the flag must be cleared here or every later refresh would be
    // skipped.
    enumeration_busy.store(false, std::memory_order_release);
    DUZ_WARN(kLogTarget, "tray: could not start the microphone refresh: {}", started.error());
    return;
  }
  started->detach();
}

}  // namespace duz::core::glue
