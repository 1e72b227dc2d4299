#pragma once
// The pill window's commands and its first-frame watchdog. The pill's page owns its geometry:
// it reports its first committed frame ("pill_ready"), sets its frame in one native call
// ("set_pill_frame") and names its clickable rectangles ("set_pill_hit_regions",
// inline_commands.hpp). The watchdog reloads a pill page that never reports a first frame:
// 30 s after start, then up to four reloads 30 s apart, on the core's clock.
#include <chrono>

#include "core/commands/command_table.hpp"
#include "framework/app.hpp"

namespace duz::core {

inline constexpr int kPillReloadAttempts = 4;
inline constexpr std::chrono::seconds kPillFirstFrameWait{30};
inline constexpr std::string_view kPillReloadScript = "window.location.reload()";

namespace commands {
CommandResult pill_ready_command(const CommandContext& ctx);
CommandResult set_pill_frame_command(const CommandContext& ctx, const SetPillFrameArgs& args);
}  // namespace commands

// Moves and resizes `window` (it must be the pill) in one call, keeping its z-order and
// not activating it.
commands::CommandResult apply_pill_frame(const framework::WindowRef& window, std::uint32_t width, std::uint32_t height,
                                         std::int32_t x, std::int32_t y);

// The watchdog thread's body; returns when the pill reported its first frame, when the pill
// window is gone, or after giving up.
void pill_first_frame_watchdog(const framework::AppHandle& app);

}  // namespace duz::core
