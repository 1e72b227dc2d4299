#pragma once
// Which control of another application receives the session's text: the poller that remembers
// the focused text control while idle, the probe at the moment a hotkey press starts a session,
// the resolution at session start and the "check_text_target" command.
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/services/desktop.hpp"
#include "framework/app.hpp"

namespace duz::core {

// Where a resolved target came from: a probe just now, the last foreground window of another
// program that the tracker witnessed, or the target stored earlier (which cannot be refocused).
enum class TargetOrigin : std::uint8_t { LiveCaret = 0, WitnessedForeground = 1, Remembered = 2 };

struct ResolvedTarget {
  services::TextTarget target;
  TargetOrigin origin = TargetOrigin::LiveCaret;
  bool refocusable() const { return origin != TargetOrigin::Remembered; }
};

// The pill's native handle; none when the window does not exist or has no handle. Every probe
// passes it on, so that the pill itself never counts as a text target.
std::optional<services::WindowHandle> main_window_hwnd(const framework::AppHandle& app);

// Probes now and, on success, stores the target in AppState.text_target (hotkey press paths).
void capture_current_text_target(const framework::AppHandle& app);

// Body of the thread setup starts once; probes every 300 ms.
void text_target_poller(framework::AppHandle app);

// The target a session starting now types into: a fresh probe, else the remembered target.
// Emits "text-target:state"; never writes AppState.
tl::expected<ResolvedTarget, std::string> resolve_text_target(const framework::AppHandle& app);

}  // namespace duz::core
