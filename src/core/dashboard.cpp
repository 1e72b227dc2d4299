#include "core/dashboard.hpp"

#include <memory>

#include "core/shared_records.hpp"

namespace duz::core {

namespace {
std::unique_ptr<DashboardValues>& values_slot() {
  static auto values = std::make_unique<DashboardValues>();
  return values;
}
}  // namespace

DashboardValues& dashboard_values() { return *values_slot(); }

void reset_dashboard_values() { values_slot() = std::make_unique<DashboardValues>(); }

framework::WindowDescription dashboard_window_description() {
  framework::WindowDescription d;
  d.label = std::string(kDashboardLabel);
  d.page = "index.html";
  d.title = "DuzivurOveri";
  d.width = 1366;
  d.height = 860;
  d.min_width = 1120;
  d.min_height = 720;
  d.resizable = true;
  d.visible = false;
  d.decorations = false;
  d.background_rgba = 0xF4F1EAFF;
  return d;
}

tl::expected<framework::WindowRef, std::string> ensure_dashboard_window(const framework::AppHandle& app) {
  if (auto existing = app->get_window(kDashboardLabel)) return existing;
  auto created = app->create_window(dashboard_window_description());
  if (!created) {
    // Another caller (a session start's task, the event loop) made it in the meantime: that
    // window is the dashboard, with its close handler and stamp already in place.
    if (auto existing = app->get_window(kDashboardLabel)) return existing;
    return tl::unexpected(created.error());
  }
  framework::WindowRef window = *created;
  std::weak_ptr<framework::Window> weak = window;
  // The close button only hides the dashboard, so its page keeps its state.
  window->on_window_event([weak, app_weak = std::weak_ptr<framework::Application>(app)](const framework::WindowEvent& e) {
    if (e.kind != framework::WindowEvent::Kind::CloseRequested) return;
    e.prevent();
    auto w = weak.lock();
    auto a = app_weak.lock();
    if (w && a) (void)a->post([w] { (void)w->hide(); });
  });
  auto& values = dashboard_values();
  // The clock and the state store take locks of their own: read the time before the stamp's.
  Instant now = app->state<CoreClock>()->clock->now();
  if (auto stamp = values.loaded_at.lock_unpoisoned()) **stamp = now;
  values.reload_tried.store(false);
  return window;
}

tl::expected<void, std::string> show_dashboard(const framework::AppHandle& app) {
  auto window = ensure_dashboard_window(app);
  if (!window) return tl::unexpected(window.error());
  auto& values = dashboard_values();
  std::optional<Instant> stamp;
  if (auto guard = values.loaded_at.lock_unpoisoned()) stamp = **guard;
  Instant now = app->state<CoreClock>()->clock->now();
  if (stamp && !values.reload_tried.load() && now - *stamp >= kDashboardReloadAge &&
      !values.reload_tried.exchange(true)) {
    (void)(*window)->eval(kDashboardReloadScript);
  }
  if (auto r = (*window)->show(); !r) return r;
  if (auto r = (*window)->unminimize(); !r) return r;
  return (*window)->set_focus();
}

std::optional<services::WindowHandle> dashboard_window_hwnd(const framework::AppHandle& app) {
  auto window = app->get_window(kDashboardLabel);
  if (!window) return std::nullopt;
  auto handle = window->native_handle();
  if (!handle) return std::nullopt;
  return *handle;
}

}  // namespace duz::core
