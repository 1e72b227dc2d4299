#pragma once
// The process's spine. `run` in order: the console logger (filter from DUZIVUROVERI_LOG,
// default "vozozivorize_dod=info,warn"; colour from DUZIVUROVERI_LOG_STYLE), the framework
// services (single instance, opener, global shortcuts, store files, autostart, notifications,
// deep links, process control, updater), the managed state (UpdaterState, then AppState, and
// the neighbours and clock), the hooks (invoke handler, page-load handler, setup), the
// application context built on its own thread with an 8 MiB stack, the application built on
// the chosen host, and its event loop. The process ends with the loop's exit code.
#include <memory>

#include <tl/expected.hpp>

#include "core/commands/command_table.hpp"
#include "core/services/neighbours.hpp"
#include "framework/app.hpp"
#include "util/clock.hpp"

namespace duz::core {

struct RunOptions {
  // The window host (headless or GTK).
  framework::HostFactory host;
  // The neighbouring subsystems; every member must be set.
  services::Neighbours neighbours;
  // The command bodies; null takes default_command_bodies().
  std::shared_ptr<const commands::CommandBodies> bodies;
  // The core's clock; null takes the system clock.
  std::shared_ptr<Clock> clock;
  // Tests run several applications in one process with the logger they installed.
  bool install_logger = true;
};

// Steps 2 to 4 of `run`: the services, the managed state and the hooks on a builder. A
// neighbour left null is fatal ("the {name} neighbour was not wired"); null bodies and clock
// take default_command_bodies() and the system clock.
framework::AppBuilder configure_application(RunOptions& options);

// Configures, builds and runs the application; answers the event loop's exit code. A failure
// before the loop runs ends the process as `run` describes.
int run_application(RunOptions options);

// The executable's run entry: `run_application`, then the process ends with its code.
[[noreturn]] void run(RunOptions options);

// The run-event callback: on the exit event sets the stop flags of the configuration watcher,
// the pill hit-test loop and the foreground tracker (each that is registered) and puts back
// the output volume if it is still lowered.
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

// The page-load handler: the first finished load of the dashboard page shows and focuses it;
// every finished load of it stamps DASHBOARD_LOADED_AT and clears DASHBOARD_RELOAD_TRIED.
void on_dashboard_page_load(const framework::AppHandle& app, const framework::WindowRef& window,
                            framework::PageLoadPhase phase);

// Builds the application context on a thread of its own with an 8 MiB stack and waits for
// it; a thread that cannot start is fatal ("unable to create thread with 8MiB stack"), and a
// context that fails to build ends the process with status 101.
framework::AppContext build_context_on_thread(services::FrontendService& frontend);

}  // namespace duz::core
