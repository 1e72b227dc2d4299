#pragma once
// Which control of another application receives the session's text: the poller that remembers
// the focused text control while idle, the probe at the moment a hotkey press starts a session,
// the resolution at session start and the "check_text_target" command.
//
// Resolution has three tiers: a probe that finds an editable focused control now (LiveCaret);
// else the last foreground window of another application that the foreground tracker saw,
// when it still exists (WitnessedForeground); else the target the poller or a hotkey press
// stored earlier (Remembered), which can no longer be refocused. Every found target, and a
// failed resolution, is announced with "text-target:state".
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/commands/command_table.hpp"
#include "core/services/desktop.hpp"
#include "framework/app.hpp"
#include "util/runtime.hpp"

namespace duz::core {

inline constexpr std::chrono::milliseconds kTextTargetPollPeriod{300};
inline constexpr std::string_view kPreviousForegroundName = "Previous foreground window";
inline constexpr std::string_view kNoTargetPrefix = "Place the cursor in a text field before starting voice typing. ";

enum class TargetOrigin : std::uint8_t { LiveCaret = 0, WitnessedForeground = 1, Remembered = 2 };

struct ResolvedTarget {
  services::TextTarget target;
  TargetOrigin origin = TargetOrigin::LiveCaret;
  // Only a target seen just now can be brought back to the front at delivery.
  bool refocusable() const { return origin != TargetOrigin::Remembered; }
};

// The pill's native handle; none when the window does not exist or has no handle. Every probe
// passes it on, so that the pill itself never counts as a text target.
std::optional<services::WindowHandle> main_window_hwnd(const framework::AppHandle& app);

// Probes now and, on success, stores the target in AppState.text_target (hotkey press paths).
void capture_current_text_target(const framework::AppHandle& app);

// Body of the thread setup starts once: probes every 300 ms on the core's clock (while nothing
// was found, the desktop may have it wait until something changes) and, while no session
// records, remembers what it found. Ends when `stop` is set (at exit).
void text_target_poller(framework::AppHandle app, WorkerStopFlag stop);

// The target a session starting now types into, or the text for the user when none is known.
// Never writes AppState.
tl::expected<ResolvedTarget, std::string> resolve_text_target(const framework::AppHandle& app);

// The poller's stop flag, registered by setup so that the exit callback finds it.
struct TextTargetPollerStopFlag {
  WorkerStopFlag flag;
};

namespace commands {
// "check_text_target": resolves, stores the answer as the remembered target whatever its
// origin, and answers {"hwnd","thread_id","process_id","name"}.
CommandResult check_text_target_command(const CommandContext& ctx);
}  // namespace commands

}  // namespace duz::core
