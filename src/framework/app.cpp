/*
 * Implements the host-independent half of the application: a builder gathers services, managed
 * state and hooks, and the application made from them routes calls, events and page loads. A call
 * goes to the invoke hook and is rejected when that hook declines it. An event has its name
 * checked, is handed to the program's own listeners on the emitting thread and then goes to the
 * host through deliver_event. The listener list has its own lock, which is not held while handlers
 * run.
 */
#include "framework/app.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "util/log.hpp"

namespace duz::framework {

namespace {
constexpr std::string_view kLog = "duz_framework";
}

// ---- state store -------------------------------------------------------------------------

StateStore::StateStore(StateStore&& other) noexcept : entries_(std::move(other.entries_)) {
  // The moved-from store gets a fresh empty map, since entries_ would otherwise be null and a
  // later use of that store would dereference it.
  other.entries_ = std::make_unique<RecoveringMutex<Map>>("managed state");
}

StateStore& StateStore::operator=(StateStore&& other) noexcept {
  // Without this test a self-move would finish by replacing the live map with an empty one, losing
  // the registered state.
  if (this != &other) {
    entries_ = std::move(other.entries_);
    other.entries_ = std::make_unique<RecoveringMutex<Map>>("managed state");
  }
  return *this;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Demangling turns `N3duz3FooE` into `duz::Foo`; on failure the raw name is kept. The buffer
  // comes from malloc, so it is freed after the copy, and freeing null does nothing.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

void fatal_missing_state(const std::type_info& type) {
  std::string message = fmt::format("managed state `{}` was asked for but never registered", type_name(type));
  DUZ_ERROR(kLog, "{}", message);
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---- services ----------------------------------------------------------------------------

std::string service_not_registered(std::string_view service) {
  return fmt::format("the {} service is not registered", service);
}

std::string_view service_kind_name(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::SingleInstance: return "single-instance";
    case ServiceKind::Opener: return "opener";
    case ServiceKind::GlobalShortcuts: return "global-shortcut";
    case ServiceKind::StoreFiles: return "store";
    case ServiceKind::Autostart: return "autostart";
    case ServiceKind::Notifications: return "notification";
    case ServiceKind::DeepLinks: return "deep-link";
    case ServiceKind::Process: return "process";
    case ServiceKind::Updater: return "updater";
  }
  return "unknown";
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- builder -----------------------------------------------------------------------------

AppBuilder& AppBuilder::service(ServiceRegistration registration) {
  // Duplicates are kept: find_service answers the first of a kind, while a host that loops over
  // services() meets both.
  services_.push_back(std::move(registration));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  hooks_.invoke = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHandler handler) {
  hooks_.page_load = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  hooks_.setup = std::move(hook);
  return *this;
}

bool AppBuilder::has_service(ServiceKind kind) const { return find_service(kind) != nullptr; }

// The pointer leads into services_, so a later service() call may invalidate it.
const ServiceRegistration* AppBuilder::find_service(ServiceKind kind) const {
  for (const auto& s : services_) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

// ---- application -------------------------------------------------------------------------

Application::Application(StateStore state, AppHooks hooks, AppContext context)
    : state_(std::move(state)), hooks_(std::move(hooks)), context_(std::move(context)) {}

void Application::exit(int code) {
  if (services_.process) services_.process->exit(code);
}

void Application::restart() {
  if (services_.process) services_.process->restart();
}

ServiceResult Application::emit(std::string_view name, const json::Json& payload) {
  return emit_message(EventMessage{std::string(name), json::dump(payload), std::nullopt});
}

ServiceResult Application::emit_to(std::string_view label, std::string_view name, const json::Json& payload) {
  return emit_message(EventMessage{std::string(name), json::dump(payload), std::string(label)});
}

ServiceResult Application::emit_message(EventMessage message) {
  if (!is_valid_event_name(message.name)) {
    return tl::unexpected(fmt::format(
        "invalid event name `{}`: only ASCII letters, digits, '-', '/', ':' and '_' are allowed", message.name));
  }
  // Matching handlers are copied under the lock and called after its release, so a handler may
  // itself listen, unlisten or emit. One that is unlistened in between can still receive this
  // message. The target is not considered: events from emit_to reach these listeners too.
  std::vector<std::function<void(const EventMessage&)>> handlers;
  {
    auto guard = listeners_.lock_quiet();
    for (const auto& l : *guard) {
      if (l.name == message.name) handlers.push_back(l.handler);
    }
  }
  for (const auto& h : handlers) h(message);
  return deliver_event(message);
}

Application::ListenerId Application::listen(std::string name, std::function<void(const EventMessage&)> handler) {
  // Ids count up from 1 and are not reused after unlisten.
  ListenerId id = next_listener_.fetch_add(1);
  listeners_.lock_quiet()->push_back(Listener{id, std::move(name), std::move(handler)});
  return id;
}

void Application::unlisten(ListenerId id) {
  auto guard = listeners_.lock_quiet();
  std::erase_if(*guard, [id](const Listener& l) { return l.id == id; });
}

void Application::invoke(Invocation call) {
  // True from the hook means it took the call and owes the answer; false, or no hook, leads to the
  // rejection below.
  if (hooks_.invoke && hooks_.invoke(handle(), call)) return;
  call.responder.reject(command_not_found(call.command));
}

void Application::run_setup() {
  if (!hooks_.setup) return;
  if (auto r = hooks_.setup(handle()); !r) DUZ_ERROR(kLog, "setup hook failed: {}", r.error());
}

void Application::dispatch_page_load(const WindowRef& window, PageLoadPhase phase) {
  if (hooks_.page_load) hooks_.page_load(handle(), window, phase);
}

}  // namespace duz::framework
