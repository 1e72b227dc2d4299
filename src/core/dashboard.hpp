#pragma once
// The dashboard window: created hidden by setup, shown by the first finished load of its
// page (run.hpp), hidden instead of closed by its close button. The process-wide values that
// the page-load handler and the dashboard services share live here.
#include <atomic>
#include <chrono>
#include <optional>

#include <tl/expected.hpp>

#include "core/services/desktop.hpp"
#include "framework/app.hpp"
#include "util/clock.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::core {

inline constexpr std::string_view kDashboardLabel = "dashboard";
inline constexpr std::string_view kPillLabel = "main";

struct DashboardValues {
  // When the dashboard page last finished loading or its window was created.
  RecoveringMutex<std::optional<Instant>> loaded_at{"DASHBOARD_LOADED_AT"};
  // Set when the one reload of a blank page was requested; cleared by every finished load.
  std::atomic<bool> reload_tried{false};
  // Set by the first finished load of the dashboard page.
  std::atomic<bool> shown{false};
};

// The process's values; `reset_dashboard_values` puts them back to their start (tests).
DashboardValues& dashboard_values();
void reset_dashboard_values();

framework::WindowDescription dashboard_window_description();

// The dashboard window, created hidden when it does not exist (the error is the framework's).
tl::expected<framework::WindowRef, std::string> ensure_dashboard_window(const framework::AppHandle& app);

// Opens the dashboard: created when missing; a page that rendered nothing (empty or missing
// root element) gets one reload when at least 10 s passed since its last load; then shown,
// unminimised and focused, stopping at the first request that fails.
tl::expected<void, std::string> show_dashboard(const framework::AppHandle& app);

inline constexpr std::chrono::seconds kDashboardReloadAge{10};
inline constexpr std::string_view kDashboardReloadScript =
    "(function(){var r=document.getElementById('root');if(!r||r.childElementCount===0){window.location.reload();}})()";

// The dashboard's native handle; none when it does not exist or has no handle.
std::optional<services::WindowHandle> dashboard_window_hwnd(const framework::AppHandle& app);

}  // namespace duz::core
