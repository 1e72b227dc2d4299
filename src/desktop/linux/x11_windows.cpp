/*
 * Answers questions about X11 windows over Xlib and the X-Resource extension, on a Connection the
 * caller passes in or on the calling thread's own. Queries that name a window run under an
 * ErrorTrap, and a reply counts only when both the call's status and the trap's sync are good.
 * Foreground lookup trusts a live window manager's property and otherwise climbs from the input
 * focus to a top-level. The manager's presence and the X-Resource version are remembered on the
 * Connection to save round trips. Process, client and title each have fallbacks, and window_facts
 * gathers them between two existence checks.
 */
#include "desktop/linux/x11_windows.hpp"

#include <chrono>
#include <utility>

#include "util/unicode.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

namespace duz::desktop::x11 {

std::optional<unsigned long> long_property(Connection& c, ::Window window, Atom property, Atom type) {
  ErrorTrap trap(c);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(c.display(), window, property, 0, 1, False, type, &actual, &format, &count, &after,
                                  &data);
  std::optional<unsigned long> value;
  // A missing property or one of another type also returns Success, but with no items, so the
  // count is what rejects it.
  if (status == Success && trap.sync() == 0 && data && format == 32 && count >= 1) {
    // Xlib hands format-32 items over as C longs, even where a long has 64 bits, so reading them
    // as 32-bit integers would be wrong there.
    value = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data) XFree(data);
  return value;
}

bool has_ewmh_active_window(Connection& c) {
  auto check = long_property(c, c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
  if (!check || *check == 0) return false;
  // A window manager that died leaves its check window id behind; the window is gone then.
  return window_exists(c, static_cast<::Window>(*check));
}

std::optional<::Window> top_level_of(Connection& c, ::Window window) {
  ErrorTrap trap(c);
  ::Window current = window;
  // Climbs one parent per round trip: for a focused child inside a frame, the first turn moves to
  // the frame and the second finds the root above it and returns the frame. The tree can change
  // between requests, so the bound guarantees an end.
  for (int depth = 0; depth < 64; ++depth) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    Status ok = XQueryTree(c.display(), current, &root, &parent, &children, &count);
    if (children) XFree(children);
    if (!ok || trap.sync() != 0) return std::nullopt;
    // Only the root itself is its own root, and it has no top-level.
    if (current == root) return std::nullopt;
    if (parent == root) return current;
    current = parent;
  }
  return std::nullopt;
}

namespace {
// The text-target poller reads the foreground every 300 ms; the manager's check (two round
// trips) is taken again only this often, so that a manager that went is noticed within it.
constexpr auto kManagerCheckAge = std::chrono::seconds(1);

bool manager_keeps_active_window(Connection& c) {
  auto now = std::chrono::steady_clock::now();
  auto& seen = c.manager_check();
  // Both answers are kept, so a manager that starts is also noticed up to a second late. With a
  // check at 0 ms, polls at 300, 600 and 900 ms reuse it and the one at 1200 ms asks again.
  if (!seen || now - seen->at >= kManagerCheckAge) seen = Connection::ManagerCheck{has_ewmh_active_window(c), now};
  return seen->present;
}
}  // namespace

std::optional<::Window> foreground_window(Connection& c) {
  if (manager_keeps_active_window(c)) {
    auto active = long_property(c, c.root(), c.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    // A running manager that names no active window is taken at its word; the input focus is not
    // tried instead.
    if (!active || *active == 0) return std::nullopt;
    return static_cast<::Window>(*active);
  }
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(c.display(), &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == c.root()) return std::nullopt;
  // The focus often sits on an inner window, so it is raised to the root's child.
  return top_level_of(c, focus);
}

std::optional<std::int64_t> thread_foreground_window() {
  auto c = thread_connection();
  if (!c) return std::nullopt;
  auto w = foreground_window(**c);
  if (!w) return std::nullopt;
  return static_cast<std::int64_t>(*w);
}

namespace {
std::optional<std::pair<std::string, std::string>> class_hint(Connection& c, ::Window window) {
  ErrorTrap trap(c);
  XClassHint hint{nullptr, nullptr};
  Status ok = XGetClassHint(c.display(), window, &hint);
  std::optional<std::pair<std::string, std::string>> out;
  // The strings are copied here because Xlib's own are freed just below; a null part becomes an
  // empty string.
  if (ok && trap.sync() == 0) out.emplace(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}
}  // namespace

std::optional<std::string> window_class(Connection& c, ::Window window) {
  auto hint = class_hint(c, window);
  if (!hint) return std::nullopt;
  return hint->second;
}

std::optional<std::string> window_instance(Connection& c, ::Window window) {
  auto hint = class_hint(c, window);
  if (!hint) return std::nullopt;
  return hint->first;
}

// Only the first atom of the list is read, so a list of dock then normal gives Dock, while an
// unlisted first type gives Other even if normal follows.
WindowType window_type(Connection& c, ::Window window) {
  auto type = long_property(c, window, c.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
  if (!type) return WindowType::Normal;
  Atom atom = static_cast<Atom>(*type);
  if (atom == c.atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return WindowType::Desktop;
  if (atom == c.atom("_NET_WM_WINDOW_TYPE_DOCK")) return WindowType::Dock;
  if (atom == c.atom("_NET_WM_WINDOW_TYPE_NORMAL")) return WindowType::Normal;
  return WindowType::Other;
}

namespace {
bool has_xres(Connection& c) {
  auto& known = c.server_fact("XRes 1.2");
  // Asked once per connection, and a negative answer is kept as well. Client ids need version 1.2:
  // 1.1 fails, 1.2 and 2.0 pass.
  if (!known) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    known = XResQueryExtension(c.display(), &event_base, &error_base) && XResQueryVersion(c.display(), &major, &minor) &&
            (major > 1 || (major == 1 && minor >= 2));
  }
  return *known;
}

struct ClientId {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> base;
};

ClientId query_client(Connection& c, ::Window window) {
  ClientId out;
  if (!has_xres(c)) return out;
  ErrorTrap trap(c);
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  Status ok = XResQueryClientIds(c.display(), 1, &spec, &count, &values);
  // This call reports Success, which is zero, unlike XQueryTree and XGetClassHint, where nonzero
  // means it worked.
  if (ok == Success && trap.sync() == 0) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
      pid_t pid = XResGetClientPid(&values[i]);
      if (pid > 0) out.pid = static_cast<std::uint32_t>(pid);
      // The base is recorded even when the pid is unusable, so client_resource_base can still use
      // the entry.
      out.base = static_cast<std::uint32_t>(values[i].spec.client);
    }
  }
  if (values) XResClientIdsDestroy(count, values);
  return out;
}
}  // namespace

std::optional<std::uint32_t> window_pid(Connection& c, ::Window window) {
  if (auto id = query_client(c, window); id.pid) return id.pid;
  // This property is written by the client itself, so it is consulted only when the server gave no
  // pid.
  auto pid = long_property(c, window, c.atom("_NET_WM_PID"), XA_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

std::optional<std::uint32_t> client_resource_base(Connection& c, ::Window window) {
  // Must come first: the mask arithmetic below would produce a base even for a window that is
  // gone.
  if (!window_exists(c, window)) return std::nullopt;
  if (auto id = query_client(c, window); id.base && *id.base != 0) return id.base;
  // Clears the bits a client picks for its own ids: with a mask of 0x1fffff, window 0x2400007
  // gives 0x2400000. Zero is the server's own range, not a client's.
  auto base = static_cast<std::uint32_t>(window & ~c.resource_mask());
  if (base == 0) return std::nullopt;
  return base;
}

bool window_exists(Connection& c, ::Window window) {
  if (window == None) return false;
  ErrorTrap trap(c);
  // One round trip (attributes take two): asking the tree of a window that is gone, or of an
  // id that names no window, is a BadWindow.
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Status ok = XQueryTree(c.display(), window, &root, &parent, &children, &count);
  if (children) XFree(children);
  return ok && trap.sync() == 0;
}

namespace {

struct TextProperty {
  Atom type = None;
  int format = 0;
  std::string bytes;
};

// A property's whole value; none when the window has no such property or it cannot be read
// whole (longer than a title ever is).
std::optional<TextProperty> text_property(Connection& c, ::Window window, Atom property) {
  ErrorTrap trap(c);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Titles are short; 64 KiB bounds what a hostile client can make us copy.
  int status = XGetWindowProperty(c.display(), window, property, 0, 16384, False, AnyPropertyType, &actual, &format,
                                  &count, &after, &data);
  std::optional<TextProperty> out;
  if (status == Success && trap.sync() == 0 && actual != None && data && after == 0) {
    std::size_t size = format == 8 ? count : 0;  // a title stored as 16- or 32-bit items is not text
    // The real format is kept beside the emptied bytes, so window_title can tell an unusable title
    // from a missing one.
    out = TextProperty{actual, format, std::string(reinterpret_cast<const char*>(data), size)};
  }
  if (data) XFree(data);
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each Latin-1 byte equals its code point, so 0xE9 becomes the two bytes C3 A9. The unsigned
  // loop variable keeps bytes above 0x7F from turning negative.
  for (unsigned char b : bytes) unicode::append_utf8(out, b);
  return out;
}

// Text of an encoding only Xlib knows (COMPOUND_TEXT and the like); none when it does not convert.
std::optional<std::string> converted_text(Connection& c, TextProperty p) {
  // Borrows the bytes of p, which is this function's own copy and outlives the conversion.
  XTextProperty prop{reinterpret_cast<unsigned char*>(p.bytes.data()), p.type, p.format, p.bytes.size()};
  char** list = nullptr;
  int count = 0;
  int status = Xutf8TextPropertyToTextList(c.display(), &prop, &list, &count);
  // A positive status counts characters that could not be converted, so a partial result is
  // refused too, and its list still has to be freed.
  if (status != Success) {
    if (list) XFreeStringList(list);
    return std::nullopt;
  }
  std::string out;
  // Strings separated by NUL in the property are joined with nothing between them.
  for (int i = 0; i < count; ++i) out += list[i];
  if (list) XFreeStringList(list);
  return out;
}

}  // namespace

std::optional<std::string> window_title(Connection& c, ::Window window) {
  const Atom utf8 = c.atom("UTF8_STRING");
  if (auto net = text_property(c, window, c.atom("_NET_WM_NAME")); net && net->type == utf8) {
    // Once the property has the UTF-8 type it decides the result: bad content gives none and does
    // not fall back to WM_NAME. A different type does fall through.
    if (net->format != 8 || !unicode::is_valid_utf8(net->bytes)) return std::nullopt;
    return net->bytes;
  }
  auto legacy = text_property(c, window, XA_WM_NAME);
  if (!legacy) return std::string();
  if (legacy->format != 8) return std::nullopt;
  if (legacy->type == XA_STRING) return latin1_to_utf8(legacy->bytes);
  if (legacy->type == utf8) {
    if (!unicode::is_valid_utf8(legacy->bytes)) return std::nullopt;
    return legacy->bytes;
  }
  return converted_text(c, std::move(*legacy));
}

std::optional<WindowFacts> window_facts(Connection& c, ::Window window) {
  auto base = client_resource_base(c, window);
  if (!base) return std::nullopt;
  // An unknown process becomes 0 and an undecodable title stays none; neither discards the record.
  WindowFacts facts{*base, window_pid(c, window).value_or(0), window_title(c, window)};
  // The window may have gone while it was asked about: its title then reads as none at all.
  if (!window_exists(c, window)) return std::nullopt;
  return facts;
}

}  // namespace duz::desktop::x11
