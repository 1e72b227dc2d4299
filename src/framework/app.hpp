#pragma once
// The application handle and its builder. Subsystems reach the framework only through
// `Application` (held as `AppHandle`, a shared reference that is cheap to copy and safe to use
// from any thread):
//   - managed state by type: `manage<T>`, `try_state<T>` (null when absent), `state<T>` (fatal
//     when absent);
//   - the main thread: `post` runs work on the event loop; `exit` and `restart`;
//   - windows by label: `create_window`, `get_window`, `window_labels`;
//   - events: `emit` to every page, `emit_to` one window's pages; payloads are written with
//     duz::json (compact, keys in insertion order, shortest floats, non-finite as null);
//   - the invoke path: `invoke` hands a page's call to the registered invoke handler and
//     answers "Command {} not found" when the handler does not take it;
//   - the registered services (`services()`), and the application context.
// A host (headless/ for tests and the test build, gtk/ for the desktop) derives from
// Application and implements the virtual operations.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "framework/context.hpp"
#include "framework/invoke.hpp"
#include "framework/services.hpp"
#include "framework/state_store.hpp"
#include "framework/window.hpp"
#include "util/json.hpp"

namespace duz::framework {

class Application;
using AppHandle = std::shared_ptr<Application>;

// Events of the event loop, delivered to the run-event callback on the main thread.
struct RunEvent {
  enum class Kind { Ready, Resumed, WindowEvent, ExitRequested, Exit };
  Kind kind;
  std::string window_label;  // WindowEvent only
  std::optional<WindowEvent::Kind> window_event;
};

using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
using PageLoadHandler = std::function<void(const AppHandle&, const WindowRef&, PageLoadPhase)>;
using SetupHook = std::function<ServiceResult(const AppHandle&)>;

// One event on its way to the pages: the name, the payload as JSON text and the window it is
// addressed to (none: every window).
struct EventMessage {
  std::string name;
  std::string payload_json;
  std::optional<std::string> target;
};

// Every character an ASCII letter or digit, or one of "-", "/", ":", "_"; not empty.
bool is_valid_event_name(std::string_view name);

enum class ServiceKind {
  SingleInstance, Opener, GlobalShortcuts, StoreFiles, Autostart, Notifications, DeepLinks, Process, Updater
};
std::string_view service_kind_name(ServiceKind kind);  // "single-instance", "opener", ...

// One service asked for on the builder, with its settings.
struct ServiceRegistration {
  ServiceKind kind;
  SecondInstanceCallback on_second_instance;  // SingleInstance
  bool open_links_script = false;             // Opener: the page script that opens external links
  std::vector<std::string> autostart_args;    // Autostart
};

struct AppHooks {
  InvokeHandler invoke;
  PageLoadHandler page_load;
  SetupHook setup;
};

// Collects what `run` configures before a host builds the application.
class AppBuilder {
 public:
  AppBuilder& service(ServiceRegistration registration);
  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_.manage<T>(std::move(value));
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& on_page_load(PageLoadHandler handler);
  AppBuilder& setup(SetupHook hook);

  const std::vector<ServiceRegistration>& services() const { return services_; }
  bool has_service(ServiceKind kind) const;
  const ServiceRegistration* find_service(ServiceKind kind) const;
  StateStore take_state() { return std::move(state_); }
  AppHooks take_hooks() { return std::move(hooks_); }

 private:
  std::vector<ServiceRegistration> services_;
  StateStore state_;
  AppHooks hooks_;
};

class Application : public std::enable_shared_from_this<Application> {
 public:
  Application(StateStore state, AppHooks hooks, AppContext context);
  virtual ~Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Managed state.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return state_.manage<T>(std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return state_.try_get<T>();
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    return state_.get<T>();
  }

  // Runs the event loop: builds nothing, calls the setup hook once when the loop is ready,
  // then serves posted work, calls and window events until exit; delivers the exit run
  // event last and answers the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;

  // Runs `work` on the event loop's thread; fails when the loop has ended.
  virtual ServiceResult post(std::function<void()> work) = 0;
  virtual bool is_main_thread() const = 0;
  // Through the process service; nothing happens when it is not registered.
  void exit(int code);
  void restart();

  // Windows.
  virtual tl::expected<WindowRef, std::string> create_window(const WindowDescription& description) = 0;
  virtual WindowRef get_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Events: validated name, payload written as compact JSON; listeners inside the program
  // hear it first, then the pages.
  ServiceResult emit(std::string_view name, const json::Json& payload);
  ServiceResult emit_to(std::string_view label, std::string_view name, const json::Json& payload);
  using ListenerId = std::uint64_t;
  ListenerId listen(std::string name, std::function<void(const EventMessage&)> handler);
  void unlisten(ListenerId id);

  // A page's call, as the window `call.window_label`: the invoke handler takes it or the call
  // is answered "Command {} not found". Hosts call this on the event loop's thread.
  void invoke(Invocation call);

  const Services& services() const { return services_; }
  const AppContext& context() const { return context_; }
  AppHandle handle() { return shared_from_this(); }

 protected:
  // Hands an event to the pages (the host's part of `emit`).
  virtual ServiceResult deliver_event(const EventMessage& message) = 0;
  void run_setup();
  void dispatch_page_load(const WindowRef& window, PageLoadPhase phase);
  Services services_;

 private:
  ServiceResult emit_message(EventMessage message);
  StateStore state_;
  AppHooks hooks_;
  AppContext context_;
  struct Listener {
    ListenerId id;
    std::string name;
    std::function<void(const EventMessage&)> handler;
  };
  RecoveringMutex<std::vector<Listener>> listeners_{"event listeners"};
  std::atomic<ListenerId> next_listener_{1};
};

// Builds an application on a host from the builder and the context.
using HostFactory = std::function<tl::expected<AppHandle, std::string>(AppBuilder builder, AppContext context)>;

}  // namespace duz::framework
