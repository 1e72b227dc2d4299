#pragma once
// X11 connections for the desktop's threads. Every thread that talks to the X server uses a
// connection of its own (Xlib connections are not shared between threads here), opened on
// first use and closed when the thread ends. Errors are caught per call with `ErrorTrap`; the
// process-wide error handler hands errors of connections that are not ours (GDK's) to the
// handler that was installed before it.
//
// Xlib's headers define macros with common names (None, Always, Status): include this header
// after the project's own headers.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <X11/Xlib.h>

namespace duz::desktop::x11 {

class Connection {
 public:
  // A new connection to $DISPLAY (or `name`); the error names the display.
  static tl::expected<std::unique_ptr<Connection>, std::string> open(const char* name = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* display() const { return display_; }
  ::Window root() const { return root_; }
  // The interned atom of `name`, cached on this connection.
  Atom atom(std::string_view name);
  // The mask of a client's part of a resource id (resource base = id & ~mask).
  XID resource_mask() const;
  // A fact about the server that holds for the connection's life (an extension's presence),
  // kept under `name`; none until it is first stored.
  std::optional<bool>& server_fact(std::string_view name);
  // Whether a window manager that keeps _NET_ACTIVE_WINDOW was running when last checked, and
  // when that was.
  struct ManagerCheck {
    bool present = false;
    std::chrono::steady_clock::time_point at{};
  };
  std::optional<ManagerCheck>& manager_check() { return manager_check_; }

 private:
  explicit Connection(::Display* display);
  ::Display* display_;
  ::Window root_;
  std::map<std::string, Atom, std::less<>> atoms_;
  std::map<std::string, std::optional<bool>, std::less<>> facts_;
  std::optional<ManagerCheck> manager_check_;
};

// The calling thread's connection, opened on first use; an error while no display can be
// opened (tried again on the next call).
tl::expected<Connection*, std::string> thread_connection();

// Catches the X errors of one connection raised on this thread while it lives (traps nest).
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer everything sent so far (no round trip when a reply already
  // did); the first error's code (0: none).
  int sync();
  int code() const { return code_; }
  // The first error as text ("BadAccess (attempt to access private resource denied)"), or none.
  std::optional<std::string> text() const;

 private:
  friend int trap_error(::Display*, XErrorEvent*);
  Connection& connection_;
  ErrorTrap* outer_;
  unsigned long first_serial_;  // the first request this trap answers for
  int code_ = 0;
  unsigned char request_ = 0;
  std::string text_;
};

// The server's current time, read through a property change on `window` (which must select
// PropertyChangeMask); none when the server does not answer within `limit_ms`.
std::optional<Time> server_time(Connection& connection, ::Window window, int limit_ms = 1000);

}  // namespace duz::desktop::x11
