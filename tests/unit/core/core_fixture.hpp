#pragma once
// A core application on the headless host without its event loop: configured as `run` does,
// with fake neighbours and a fake clock. `call` invokes a command as a window and waits for
// its answer (task commands answer from a runtime worker).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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

// Tasks the fixture's commands started (a sign-out's cancel, a session's commit) may still
// emit after the fixture is gone; a sink reaches the fixture only through this guard, which
// the fixture closes first thing in its destructor.
class SinkGuard {
 public:
  template <typename Fn>
  std::function<void(const framework::EventMessage&)> wrap(Fn fn) {
    return [state = state_, fn = std::move(fn)](const framework::EventMessage& m) {
      std::lock_guard lock(state->mutex);
      if (state->open) fn(m);
    };
  }
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }

 private:
  struct State {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct CoreFixture {
  SinkGuard sinks;
  fakes::FakeNeighbours fakes;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<framework::headless::HeadlessApp> app;
  std::mutex mutex;
  std::vector<framework::EventMessage> events;

  // `adjust_context` changes the application context before the application is built;
  // `bodies` replaces the program's command bodies.
  explicit CoreFixture(bool with_setup = true, const std::function<void(framework::AppContext&)>& adjust_context = {},
                       std::shared_ptr<const commands::CommandBodies> bodies = nullptr) {
    reset_dashboard_values();
    reset_setup_guards();
    RunOptions options;
    options.neighbours = fakes.neighbours();
    options.bodies = std::move(bodies);
    options.clock = clock;
    auto builder = configure_application(options);
    auto context = *options.neighbours.frontend->build_app_context({});
    if (adjust_context) adjust_context(context);
    framework::headless::HeadlessOptions host;
    host.auto_page_load = false;
    app = *framework::headless::HeadlessApp::build(std::move(builder), std::move(context), host);
    app->add_event_sink(sinks.wrap([this](const framework::EventMessage& m) {
      std::lock_guard lock(mutex);
      events.push_back(m);
    }));
    if (with_setup) (void)setup(app);
  }
  // The loops setup started end with the fixture (the exit event of a running loop does this).
  ~CoreFixture() {
    sinks.close();
    on_run_event(app, framework::RunEvent{framework::RunEvent::Kind::Exit, {}, {}});
  }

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
