/*
 * Forwards the deep links of a second start to the pages, then picks which windows to raise from
 * the sign-in gate. Links go out before the gate is read, so they are sent while signed out too.
 */
#include "core/second_instance.hpp"

#include "core/dashboard.hpp"
#include "core/events.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"

namespace duz::core {

void on_second_instance(const framework::AppHandle& app, const framework::SecondInstance& instance) {
  for (std::size_t i = 1; i < instance.argv.size(); ++i) {
    const std::string& arg = instance.argv[i];
    if (arg.compare(0, kDeepLinkPrefix.size(), kDeepLinkPrefix) == 0 && arg.size() >= kDeepLinkPrefix.size()) {
      (void)events::emit_deep_link_urls(app, {arg});
    }
  }
  auto gate = app->try_state<AuthGateState>();
  // A gate not yet registered counts as signed out.
  if (!gate || !gate->authenticated.load()) {
    (void)show_dashboard(app);
    return;
  }
  if (gate->pill_first_frame.load()) {
    if (auto pill = app->get_window(kPillLabel)) {
      app->state<services::Neighbours>()->desktop->pill_watchdog(pill, services::PillEvent::Revealed);
      (void)pill->show();
      (void)pill->unminimize();
      (void)pill->set_focus();
    }
  }
  if (auto dashboard = app->get_window(kDashboardLabel)) {
    auto visible = dashboard->is_visible();
    // A failed visibility query counts as hidden, so the dashboard is left alone.
    if (visible && *visible) {
      (void)dashboard->unminimize();
      (void)dashboard->set_focus();
    }
  }
}

}  // namespace duz::core
