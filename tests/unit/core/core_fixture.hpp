#pragma once
// A core application on the headless host without its event loop: configured as `run` does,
// with fake neighbours and a fake clock. `call` invokes a command as a window and waits for
// its answer (task commands answer from a runtime worker).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/run.hpp"
#include "core/app_state.hpp"
#include "core/dashboard.hpp"
#include "core/shared_records.hpp"
#include "core/setup.hpp"
#include "fake_neighbours.hpp"
#include "invoke_for_tests.hpp"
#include "framework/headless/headless_app.hpp"

namespace duz::core::testing {

using json::Json;
using Answer = tl::expected<Json, std::string>;

struct CoreFixture {
  fakes::FakeNeighbours fakes;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<framework::headless::HeadlessApp> app;
  std::mutex mutex;
  std::vector<framework::EventMessage> events;

  explicit CoreFixture(bool with_setup = true, std::shared_ptr<const commands::CommandBodies> bodies = nullptr) {
    reset_dashboard_values();
    reset_setup_guards();
    RunOptions options;
    options.neighbours = fakes.neighbours();
    options.bodies = std::move(bodies);
    options.clock = clock;
    auto builder = configure_application(options);
    auto context = *options.neighbours.frontend->build_app_context({});
    framework::headless::HeadlessOptions host;
    host.auto_page_load = false;
    app = *framework::headless::HeadlessApp::build(std::move(builder), std::move(context), host);
    app->add_event_sink([this](const framework::EventMessage& m) {
      std::lock_guard lock(mutex);
      events.push_back(m);
    });
    if (with_setup) (void)setup(app);
  }
  // The loops setup started end with the fixture (the exit event of a running loop does this).
  ~CoreFixture() { on_run_event(app, framework::RunEvent{framework::RunEvent::Kind::Exit, {}, {}}); }

  Answer call(const std::string& name, const std::string& window, framework::Payload payload = Json::object()) {
    return fakes::invoke_and_wait(*app, name, window, std::move(payload));
  }

  std::vector<std::string> event_names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
};

}  // namespace duz::core::testing
