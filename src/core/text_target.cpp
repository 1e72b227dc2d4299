#include "core/text_target.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/dashboard.hpp"
#include "core/events.hpp"
#include "core/log_targets.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace duz::core {

namespace {

using services::TextTarget;
using services::WindowHandle;

// A window title is read into a buffer of 256 UTF-16 units, its terminator included.
constexpr std::size_t kTitleUnits = 255;

services::DesktopService& desktop(const framework::AppHandle& app) { return *app->state<services::Neighbours>()->desktop; }

tl::expected<TextTarget, std::string> probe_now(const framework::AppHandle& app) {
  return desktop(app).probe_text_target(main_window_hwnd(app));
}

// The title cut to what the title buffer holds, never inside a character.
std::string bounded_title(std::string_view title) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < title.size()) {
    auto d = unicode::decode_at(title, pos);
    std::size_t width = d.cp > 0xFFFF ? 2 : 1;
    if (units + width > kTitleUnits) break;
    units += width;
    pos += d.length;
  }
  return std::string(title.substr(0, pos));
}

// The last foreground window of another application, when it still exists with a readable
// thread and a title that is text.
std::optional<TextTarget> witnessed_foreground(const framework::AppHandle& app) {
  auto last = app->try_state<LastExternalForeground>();
  if (!last) return std::nullopt;
  const WindowHandle hwnd = last->hwnd.load();
  if (hwnd == 0) return std::nullopt;
  auto info = desktop(app).window_info(hwnd);
  if (!info || info->thread_id == 0 || !info->title) return std::nullopt;
  if (!unicode::is_valid_utf8(*info->title)) return std::nullopt;
  std::string name = info->title->empty() ? std::string(kPreviousForegroundName) : bounded_title(*info->title);
  return TextTarget{hwnd, info->thread_id, info->process_id, std::move(name)};
}

void announce_target(const framework::AppHandle& app, bool found) {
  (void)events::emit_event_bool(app, events::names::kTextTargetState, found);
}

}  // namespace

std::optional<WindowHandle> main_window_hwnd(const framework::AppHandle& app) {
  auto window = app->get_window(kPillLabel);
  if (!window) return std::nullopt;
  auto handle = window->native_handle();
  if (!handle) return std::nullopt;
  return *handle;
}

void capture_current_text_target(const framework::AppHandle& app) {
  auto target = probe_now(app);
  if (!target) return;
  {
    auto state = app->state<SharedAppState>()->lock(sites::kCaptureCurrentTextTarget);
    state->text_target = std::move(*target);
  }
  announce_target(app, true);
}

void text_target_poller(framework::AppHandle app, WorkerStopFlag stop) {
  auto clock = app->state<CoreClock>()->clock;
  // The pill's handle is asked of the window thread once per window, not on every probe: the
  // question woke that thread three times a second for an answer that never changes.
  framework::WindowRef known_pill;
  std::optional<WindowHandle> pill_handle;
  auto pill = [&]() -> std::optional<WindowHandle> {
    auto window = app->get_window(kPillLabel);
    if (window != known_pill || !pill_handle) {
      known_pill = window;
      pill_handle.reset();
      if (window) {
        if (auto handle = window->native_handle()) pill_handle = *handle;
      }
    }
    return pill_handle;
  };
  while (!stop.is_stopped()) {
    if (auto target = desktop(app).poll_text_target(pill())) {
      auto shared = app->state<SharedAppState>();
      if (auto state = shared->lock_unpoisoned(); state && !(*state)->is_recording) {
        (*state)->text_target = std::move(*target);
      }
      announce_target(app, true);
    }
    // A found target is announced again every period; while there is none, the desktop may
    // let the wait last until something changes.
    desktop(app).wait_for_next_poll(*clock, kTextTargetPollPeriod, stop);
  }
}

tl::expected<ResolvedTarget, std::string> resolve_text_target(const framework::AppHandle& app) {
  auto probed = probe_now(app);
  if (probed) {
    announce_target(app, true);
    return ResolvedTarget{std::move(*probed), TargetOrigin::LiveCaret};
  }
  const std::string& reason = probed.error();

  if (auto witnessed = witnessed_foreground(app)) {
    DUZ_DEBUG(kLogTarget, "text target: no live caret ({}) — using the last                      witnessed foreground {:?}",
              reason, witnessed->name);
    announce_target(app, true);
    return ResolvedTarget{std::move(*witnessed), TargetOrigin::WitnessedForeground};
  }

  std::optional<TextTarget> remembered;
  {
    // No site name of its own: a poisoned lock still yields the remembered target.
    auto state = app->state<SharedAppState>()->lock_quiet();
    remembered = state->text_target;
  }
  if (!remembered) {
    announce_target(app, false);
    return tl::unexpected(std::string(kNoTargetPrefix) + reason);
  }
  DUZ_DEBUG(kLogTarget, "text target: no live one ({}) — remembering {:?}, which cannot be refocused", reason,
            remembered->name);
  announce_target(app, true);
  return ResolvedTarget{std::move(*remembered), TargetOrigin::Remembered};
}

namespace commands {

CommandResult check_text_target_command(const CommandContext& ctx) {
  auto resolved = resolve_text_target(ctx.app);
  if (!resolved) return tl::unexpected(resolved.error());
  {
    auto state = ctx.app->state<SharedAppState>()->lock(sites::kCheckTextTarget);
    state->text_target = resolved->target;
  }
  const auto& t = resolved->target;
  json::Json info = json::Json::object();
  info["hwnd"] = t.hwnd;
  info["thread_id"] = t.thread_id;
  info["process_id"] = t.process_id;
  info["name"] = t.name;
  return info;
}

}  // namespace commands

}  // namespace duz::core
