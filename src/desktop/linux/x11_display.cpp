// Ahead of Xlib, whose macros (Always, None) would rewrite the logger's names.
#include "util/recovering_mutex.hpp"

#include "desktop/linux/x11_display.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <cstdlib>

#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace duz::desktop::x11 {

namespace {

thread_local ErrorTrap* tl_trap = nullptr;
thread_local std::unique_ptr<Connection> tl_connection;

constexpr std::string_view kLog = "vozozivorize_dod::x11";

struct Handlers {
  std::set<::Display*> ours;         // every open connection of ours
  XErrorHandler previous = nullptr;  // the handler before ours (GDK's in the program)
};

// Never destroyed: Xlib may report an error while static destructors run.
RecoveringMutex<Handlers>& handlers() {
  static auto* value = new RecoveringMutex<Handlers>("x11 error handlers");
  return *value;
}

void install_handler_once();

}  // namespace

int trap_error(::Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = tl_trap; trap; trap = trap->outer_) {
    if (trap->connection_.display() != display) continue;
    // A request sent before the trap was set is an outer trap's, or nobody's.
    if (event->serial < trap->first_serial_) continue;
    if (trap->code_ == 0) {
      trap->code_ = event->error_code;
      trap->request_ = event->request_code;
      char buffer[256] = {};
      XGetErrorText(display, event->error_code, buffer, sizeof(buffer) - 1);
      trap->text_ = buffer;
    }
    return 0;
  }
  bool ours = false;
  XErrorHandler previous = nullptr;
  {
    auto h = handlers().lock(kLog, "trap_error");
    ours = h->ours.count(display) > 0;
    previous = h->previous;
  }
  // An untrapped error on one of our connections (a window that vanished between two calls)
  // is no reason to end the program; everyone else's goes where it went before.
  if (ours || !previous) return 0;
  return previous(display, event);
}

namespace {
void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(trap_error);
    handlers().lock(kLog, "install")->previous = previous;
  });
}
}  // namespace

tl::expected<std::unique_ptr<Connection>, std::string> Connection::open(const char* name) {
  install_handler_once();
  ::Display* display = XOpenDisplay(name);
  if (!display) {
    const char* shown = name ? name : std::getenv("DISPLAY");
    return tl::unexpected(fmt::format("cannot open X display {}", shown ? shown : "(unset)"));
  }
  handlers().lock(kLog, "open")->ours.insert(display);
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(::Display* display) : display_(display), root_(DefaultRootWindow(display)) {}

Connection::~Connection() {
  handlers().lock(kLog, "close")->ours.erase(display_);
  XCloseDisplay(display_);
}

Atom Connection::atom(std::string_view name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  std::string key(name);
  Atom value = XInternAtom(display_, key.c_str(), False);
  atoms_.emplace(std::move(key), value);
  return value;
}

std::optional<bool>& Connection::server_fact(std::string_view name) {
  auto it = facts_.find(name);
  if (it == facts_.end()) it = facts_.emplace(std::string(name), std::nullopt).first;
  return it->second;
}

XID Connection::resource_mask() const { return reinterpret_cast<_XPrivDisplay>(display_)->private4; }

tl::expected<Connection*, std::string> thread_connection() {
  if (!tl_connection) {
    auto opened = Connection::open();
    if (!opened) return tl::unexpected(opened.error());
    tl_connection = std::move(*opened);
  }
  return tl_connection.get();
}

namespace {
// Whether the server may still owe an answer (an error) for a request sent on `display`. After
// a reply, every earlier request's error has already been read: the server answers in order.
bool requests_unanswered(::Display* display) {
  return LastKnownRequestProcessed(display) + 1 < NextRequest(display);
}
}  // namespace

// The pollers trap every request of theirs; a round trip that only confirms what a reply already
// said would double their cost, so a trap syncs only while something is unanswered.
ErrorTrap::ErrorTrap(Connection& connection)
    : connection_(connection), outer_(tl_trap), first_serial_(NextRequest(connection.display())) {
  tl_trap = this;
}

ErrorTrap::~ErrorTrap() {
  if (requests_unanswered(connection_.display())) XSync(connection_.display(), False);
  tl_trap = outer_;
}

int ErrorTrap::sync() {
  if (requests_unanswered(connection_.display())) XSync(connection_.display(), False);
  return code_;
}

std::optional<std::string> ErrorTrap::text() const {
  if (code_ == 0) return std::nullopt;
  return text_;
}

std::optional<Time> server_time(Connection& connection, ::Window window, int limit_ms) {
  ::Display* d = connection.display();
  Atom stamp = connection.atom("_DUZ_TIMESTAMP");
  unsigned char byte = 0;
  XChangeProperty(d, window, stamp, XA_INTEGER, 8, PropModeAppend, &byte, 0);
  XFlush(d);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    XEvent event;
    if (XCheckTypedWindowEvent(d, window, PropertyNotify, &event)) {
      if (event.xproperty.atom == stamp) return event.xproperty.time;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace duz::desktop::x11
