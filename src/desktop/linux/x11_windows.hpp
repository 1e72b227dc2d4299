#pragma once
// Window queries on one connection: the foreground window, a window's top-level, its class,
// type, process and client, and whether it still exists. Every query traps its own errors: a
// window that vanished answers none (or false).
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/linux/x11_display.hpp"

namespace duz::desktop::x11 {

// Whether a window manager announces _NET_ACTIVE_WINDOW (EWMH).
bool has_ewmh_active_window(Connection& c);
// The foreground window: _NET_ACTIVE_WINDOW; without a window manager, the top-level (the
// root's child) that holds the input focus; none for no focus, PointerRoot or the root.
std::optional<::Window> foreground_window(Connection& c);
// The foreground window on the calling thread's connection, as a window handle; none without
// a display or a foreground window.
std::optional<std::int64_t> thread_foreground_window();
// The root's child that contains `window`; none when it no longer exists.
std::optional<::Window> top_level_of(Connection& c, ::Window window);
// The class part of WM_CLASS; none when the window has none.
std::optional<std::string> window_class(Connection& c, ::Window window);
// The instance part of WM_CLASS.
std::optional<std::string> window_instance(Connection& c, ::Window window);

enum class WindowType : std::uint8_t { Normal, Desktop, Dock, Other };
// The first _NET_WM_WINDOW_TYPE (Normal when unset).
WindowType window_type(Connection& c, ::Window window);

// The process of the client that created `window`: X-Resource's client id, else _NET_WM_PID.
std::optional<std::uint32_t> window_pid(Connection& c, ::Window window);
// The resource base of the client that created `window` (its id with the client bits only);
// none when the window does not exist.
std::optional<std::uint32_t> client_resource_base(Connection& c, ::Window window);

bool window_exists(Connection& c, ::Window window);

// The window's title as UTF-8: _NET_WM_NAME (UTF8_STRING), else WM_NAME in whatever encoding
// it is stored (Latin-1 STRING, UTF8_STRING, COMPOUND_TEXT). Empty when it has neither or
// they cannot be read; none when the stored title is not valid text in its encoding.
std::optional<std::string> window_title(Connection& c, ::Window window);

// What the core asks of a window it saw in front: the resource base of its client (this
// port's stand-in for the thread id), its process (0 when unknown) and its title. None when
// the window no longer exists.
struct WindowFacts {
  std::uint32_t resource_base = 0;
  std::uint32_t process_id = 0;
  std::optional<std::string> title;
};
std::optional<WindowFacts> window_facts(Connection& c, ::Window window);

// A 32-bit CARDINAL or WINDOW property's first value.
std::optional<unsigned long> long_property(Connection& c, ::Window window, Atom property, Atom type);

}  // namespace duz::desktop::x11
