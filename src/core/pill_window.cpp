/*
 * Applies the pill page's first-frame report and frame requests to its window, and reloads the
 * page while that report is missing. The command and the watchdog meet in one atomic flag,
 * `pill_first_frame`: the command sets it, the watchdog polls it between waits.
 */
#include "core/pill_window.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/dashboard.hpp"
#include "core/log_targets.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"
#include "util/log.hpp"

namespace duz::core {

namespace commands {

CommandResult pill_ready_command(const CommandContext& ctx) {
  const auto& app = ctx.app;
  auto gate = app->state<AuthGateState>();
  // Set before the window lookup and the sign-in test, so the watchdog stops reloading even when
  // the pill stays hidden because nobody is signed in.
  gate->pill_first_frame.exchange(true);
  auto pill = app->get_window(kPillLabel);
  if (!pill) return json::Json(nullptr);
  if (gate->authenticated.load()) {
    app->state<services::Neighbours>()->desktop->pill_watchdog(pill, services::PillEvent::Revealed);
    if (auto shown = pill->show(); !shown) return tl::unexpected(shown.error());
  }
  return json::Json(nullptr);
}

CommandResult set_pill_frame_command(const CommandContext& ctx, const SetPillFrameArgs& args) {
  // The command surface already refused every window but the pill.
  auto pill = ctx.app->get_window(ctx.window_label);
  if (!pill) return tl::unexpected(fmt::format("window `{}` no longer exists", ctx.window_label));
  return apply_pill_frame(pill, args.width, args.height, args.x, args.y);
}

}  // namespace commands

commands::CommandResult apply_pill_frame(const framework::WindowRef& window, std::uint32_t width, std::uint32_t height,
                                         std::int32_t x, std::int32_t y) {
  if (!window || window->label() != kPillLabel) return tl::unexpected(std::string("set_pill_frame is pill-only"));
  // The frame holds signed sizes: a width of 2147483648 would turn negative in the cast below, so
  // it is refused first. `x` and `y` are already signed and may be negative.
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (width > kMax) return tl::unexpected(std::string("width out of range"));
  if (height > kMax) return tl::unexpected(std::string("height out of range"));
  // Only the error matters here: a window without a native handle fails before any move is tried.
  if (auto handle = window->native_handle(); !handle) return tl::unexpected(handle.error());
  framework::PhysicalFrame frame{x, y, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  if (auto moved = window->set_frame(frame); !moved) return tl::unexpected(moved.error());
  return json::Json(nullptr);
}

void pill_first_frame_watchdog(const framework::AppHandle& app) {
  auto clock = app->state<CoreClock>()->clock;
  auto gate = app->state<AuthGateState>();
  clock->sleep_for(kPillFirstFrameWait);
  // With 30 s waits the flag is read at about 30, 60, 90 and 120 s, each miss causing a reload,
  // and a last time at 150 s.
  for (int attempt = 1; attempt <= kPillReloadAttempts; ++attempt) {
    if (gate->pill_first_frame.load()) return;
    DUZ_WARN(kLogTarget, "pill renderer never reported its first frame (attempt {}/{}, authed={}); reloading the webview",
             attempt, kPillReloadAttempts, gate->authenticated.load());
    auto pill = app->get_window(kPillLabel);
    if (!pill) return;
    // A failed reload is only logged and still uses up its attempt.
    if (auto r = pill->eval(kPillReloadScript); !r) DUZ_WARN(kLogTarget, "pill webview reload failed: {}", r.error());
    clock->sleep_for(kPillFirstFrameWait);
  }
  if (!gate->pill_first_frame.load()) {
    DUZ_ERROR(kLogTarget, "pill renderer still has no first frame after {} reloads; giving up", kPillReloadAttempts);
  }
}

}  // namespace duz::core
