#pragma once
// The tray icon's pointer handler: keeps the tray's microphone list fresh without making the
// event loop wait for the audio devices. Only the pointer entering the icon counts; the device
// list is read on a thread of its own, at most one at a time, and the rebuild is posted back
// to the event loop.
#include "core/services/desktop.hpp"
#include "framework/app.hpp"

namespace duz::core::glue {

void refresh_microphones_on_tray_event(const framework::AppHandle& app, services::TrayIconEvent event);

// Whether a device enumeration started by the handler is still running.
bool tray_enumeration_busy();

}  // namespace duz::core::glue
