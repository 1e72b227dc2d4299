#include "core/run.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/app_state.hpp"
#include "core/dashboard.hpp"
#include "core/log_targets.hpp"
#include "core/second_instance.hpp"
#include "core/setup.hpp"
#include "core/text_target.hpp"
#include "core/shared_records.hpp"
#include "framework/state_store.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::core {

namespace {

using framework::ServiceKind;
using framework::ServiceRegistration;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  DUZ_ERROR(kLogTarget, "{}", message);
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Every part of the core calls its neighbours without looking: one left unset is a wiring
// fault, named before anything starts.
void require_neighbours(const services::Neighbours& n) {
  const std::pair<const char*, bool> members[] = {
      {"audio", n.audio != nullptr},       {"transcription", n.transcription != nullptr},
      {"desktop", n.desktop != nullptr},   {"account", n.account != nullptr},
      {"frontend", n.frontend != nullptr}, {"settings", n.settings != nullptr},
      {"sound", n.sound != nullptr}};
  for (const auto& [name, set] : members) {
    if (!set) fatal(std::string("the ") + name + " neighbour was not wired");
  }
}

template <typename Flag>
void stop_if_registered(const framework::AppHandle& app) {
  if (auto flag = app->try_state<Flag>()) {
    flag->flag.stop();
    DUZ_DEBUG(kLogTarget, "exit: stop flag {} set", framework::type_name(typeid(Flag)));
  }
}

}  // namespace

framework::AppContext build_context_on_thread(services::FrontendService& frontend) {
  auto assets = frontend.embedded_assets();
  std::optional<tl::expected<framework::AppContext, std::string>> result;
  auto thread = spawn_thread({"velmora-context", kContextStack}, [&] {
    try {
      result = frontend.build_app_context(assets);
    } catch (const std::exception& e) {
      result = tl::unexpected(std::string(e.what()));
    } catch (...) {
      result = tl::unexpected(std::string("unknown failure"));
    }
  });
  if (!thread) fatal("unable to create thread with 8MiB stack: " + thread.error());
  thread->join();
  if (!result || !*result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 result ? (*result).error().c_str() : "no result");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(**result);
}

framework::AppBuilder configure_application(RunOptions& options) {
  require_neighbours(options.neighbours);
  if (!options.bodies) {
    options.bodies = std::make_shared<const commands::CommandBodies>(commands::default_command_bodies());
  }
  if (!options.clock) options.clock = system_clock();

  framework::AppBuilder builder;
  // 2. Framework services, in this order.
  builder.service(ServiceRegistration{ServiceKind::SingleInstance, on_second_instance, false, {}});
  builder.service(ServiceRegistration{ServiceKind::Opener, {}, true, {}});
  builder.service(ServiceRegistration{ServiceKind::GlobalShortcuts, {}, false, {}});
  builder.service(ServiceRegistration{ServiceKind::StoreFiles, {}, false, {}});
  builder.service(ServiceRegistration{ServiceKind::Autostart, {}, false, {}});
  builder.service(ServiceRegistration{ServiceKind::Notifications, {}, false, {}});
  builder.service(ServiceRegistration{ServiceKind::DeepLinks, {}, false, {}});
  builder.service(ServiceRegistration{ServiceKind::Process, {}, false, {}});
  builder.service(ServiceRegistration{ServiceKind::Updater, {}, false, {}});

  // 3. Managed state: the updater's state, then the session record; with them the
  // neighbours and the clock that every other part finds by type.
  builder.manage(std::make_shared<UpdaterState>());
  builder.manage(std::make_shared<SharedAppState>());
  builder.manage(std::make_shared<services::Neighbours>(options.neighbours));
  builder.manage(std::make_shared<CoreClock>(CoreClock{options.clock}));

  // 4. Hooks.
  builder.invoke_handler(commands::make_invoke_handler(options.bodies));
  builder.on_page_load(on_dashboard_page_load);
  builder.setup(setup);

  return builder;
}

int run_application(RunOptions options) {
  // 1. Logging.
  if (options.install_logger) log::install_console_logger();
  DUZ_INFO(kLogTarget, "DuzivurOveri {} starting", DUZ_VERSION);
  // A peer that closes its socket mid-write (an HTTP server, a test client) must give the
  // writer an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  if (!options.host) fatal("no window host was chosen");
  framework::AppBuilder builder = configure_application(options);

  // 5. Application context.
  framework::AppContext context = build_context_on_thread(*options.neighbours.frontend);

  // 6. Build.
  auto app = options.host(std::move(builder), std::move(context));
  if (!app) fatal("failed to build the application: " + app.error());

  // 7. Event loop.
  int code = (*app)->run(on_run_event);
  DUZ_DEBUG(kLogTarget, "event loop ended with code {}", code);
  return code;
}

void run(RunOptions options) {
  int code = run_application(std::move(options));
  std::fflush(nullptr);
  // Worker threads may still be blocked in their loops: end without unwinding them. The
  // quick-exit handlers still run (what the clipboard owner hands a clipboard manager).
  std::quick_exit(code);
}

void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  if (event.kind != framework::RunEvent::Kind::Exit) return;
  stop_if_registered<ConfigWatcherStopFlag>(app);
  stop_if_registered<HitTestStopFlag>(app);
  stop_if_registered<TextTargetPollerStopFlag>(app);
  stop_if_registered<ForegroundTrackerStopFlag>(app);
  // Ending while recording (the tray's Exit, SIGTERM) must not leave other audio lowered.
  if (auto n = app->try_state<services::Neighbours>()) n->desktop->restore(app);
}

void on_dashboard_page_load(const framework::AppHandle& app, const framework::WindowRef& window,
                            framework::PageLoadPhase phase) {
  if (phase != framework::PageLoadPhase::Finished || !window || window->label() != kDashboardLabel) return;
  auto& values = dashboard_values();
  // The clock and the state store take locks of their own: read the time before the stamp's.
  Instant now = app->state<CoreClock>()->clock->now();
  if (auto stamp = values.loaded_at.lock_unpoisoned()) **stamp = now;
  values.reload_tried.store(false);
  if (values.shown.exchange(true)) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace duz::core
