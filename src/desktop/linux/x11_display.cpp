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

std::mutex g_mutex;
std::set<::Display*> g_ours;        // every open connection of ours
XErrorHandler g_previous = nullptr;  // the handler before ours (GDK's in the program)

void install_handler_once();

}  // namespace

int trap_error(::Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = tl_trap; trap; trap = trap->outer_) {
    if (trap->connection_.display() != display) continue;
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
    std::lock_guard lock(g_mutex);
    ours = g_ours.count(display) > 0;
    previous = g_previous;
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
    std::lock_guard lock(g_mutex);
    g_previous = previous;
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
  {
    std::lock_guard lock(g_mutex);
    g_ours.insert(display);
  }
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(::Display* display) : display_(display), root_(DefaultRootWindow(display)) {}

Connection::~Connection() {
  {
    std::lock_guard lock(g_mutex);
    g_ours.erase(display_);
  }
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

XID Connection::resource_mask() const { return reinterpret_cast<_XPrivDisplay>(display_)->private4; }

tl::expected<Connection*, std::string> thread_connection() {
  if (!tl_connection) {
    auto opened = Connection::open();
    if (!opened) return tl::unexpected(opened.error());
    tl_connection = std::move(*opened);
  }
  return tl_connection.get();
}

ErrorTrap::ErrorTrap(Connection& connection) : connection_(connection), outer_(tl_trap) {
  XSync(connection_.display(), False);  // errors of earlier requests are not this trap's
  code_ = 0;
  tl_trap = this;
}

ErrorTrap::~ErrorTrap() {
  XSync(connection_.display(), False);
  tl_trap = outer_;
}

int ErrorTrap::sync() {
  XSync(connection_.display(), False);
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
