/*
 * Answers for the pill's place in the window stack over one xcb connection: which window covers
 * it, whether it can be transparent, and raising it. Each public operation takes the lock and then
 * calls connected(), which reconnects if needed and refills the root, screen and atoms; the
 * private helpers rely on both. The cover search narrows in stages, from the root's children above
 * the pill to viewable ones that overlap it, to their client windows, to those not set aside by
 * state or type, and to those on the current desktop. The queries of a stage go out together
 * before their replies are read.
 */
#include "desktop/linux/x11_pill_stack.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/recovering_mutex.hpp"

namespace duz::desktop::linux {

namespace {

// Bounds the work of one search, counted from the top of the stack.
constexpr std::size_t kMaxExamined = 4096;
constexpr std::size_t kClassChars = 63;
// The _NET_WM_DESKTOP value of a window that is shown on all desktops.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
// xcb allocates replies with malloc, so they are released with free. A failed request gives a null
// reply, which readers must test for.
template <typename T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// Ids from the current connection, filled in by connected(). Here `desktop` is the property that
// holds a window's desktop number, not a window type, and `cm_owner` is the selection that a
// compositing manager owns.
struct Atoms {
  xcb_atom_t wm_state = XCB_NONE, net_wm_state = XCB_NONE, above = XCB_NONE, hidden = XCB_NONE;
  xcb_atom_t window_type = XCB_NONE, dock = XCB_NONE, desktop = XCB_NONE, current_desktop = XCB_NONE;
  xcb_atom_t cm_owner = XCB_NONE, wm_check = XCB_NONE;
};

// A missing property, or one of another type, gives an empty list. The length is in bytes and xcb
// packs atoms as 32-bit values, so 12 bytes are 3 atoms.
std::vector<xcb_atom_t> atoms_of(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 32 || r->type != XCB_ATOM_ATOM) return {};
  auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
  return {v, v + xcb_get_property_value_length(r) / 4};
}

std::optional<std::uint32_t> cardinal_of(const xcb_get_property_reply_t* r) {
  // The length test also covers a property of the wrong type: the server then reports its real
  // type and format but sends no value.
  if (!r || r->format != 32 || xcb_get_property_value_length(r) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(r));
}

// The class part of WM_CLASS ("instance\0class\0"), at most 63 characters.
std::string class_of(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 8) return {};
  const char* v = static_cast<const char*>(xcb_get_property_value(r));
  int len = xcb_get_property_value_length(r);
  const char* end = v + len;
  // For "xterm\0XTerm\0", 12 bytes, the first NUL is at 5, which leaves 12 - 5 - 1 = 6 bytes,
  // "XTerm\0"; the cut at the next NUL makes it "XTerm". Without a first NUL, or with nothing
  // after it, the class is empty.
  const char* first_nul = static_cast<const char*>(std::memchr(v, '\0', static_cast<std::size_t>(len)));
  if (!first_nul || first_nul + 1 >= end) return {};
  std::string cls(first_nul + 1, static_cast<std::size_t>(end - first_nul - 1));
  if (auto nul = cls.find('\0'); nul != std::string::npos) cls.resize(nul);
  if (cls.size() > kClassChars) cls.resize(kClassChars);
  return cls;
}

// Right and bottom lie just outside the rectangle, so neighbours that merely touch do not overlap:
// one spanning 100 to 200 and one starting at 200 are apart.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return left >= right || top >= bottom; }
  bool overlaps(const Rect& o) const { return left < o.right && right > o.left && top < o.bottom && bottom > o.top; }
};

// X gives the outer corner but a size without the border, so the border counts twice: x 10, width
// 100, border 1 ends at 112.
Rect rect_of(const xcb_get_geometry_reply_t& g) {
  return {g.x, g.y, g.x + static_cast<std::int32_t>(g.width) + 2 * g.border_width,
          g.y + static_cast<std::int32_t>(g.height) + 2 * g.border_width};
}

class X11PillStack final : public PillStackPlatform {
 public:
  ~X11PillStack() override {
    if (c_) xcb_disconnect(c_);
  }

  // No value means that nothing covers the pill or that it could not be determined. An empty
  // string does mean covered, by a window whose class cannot be read. Windows are examined from
  // the top of the stack down, so the name is that of the topmost one that qualifies.
  std::optional<std::string> covering_window(WindowHandle pill) override {
    auto serial = serial_.lock(kPillLogTarget, "covering_window");
    if (!connected()) return std::nullopt;
    auto window = static_cast<xcb_window_t>(pill);
    // The override-redirect pill is a child of the root: its own tree query (sent with the
    // rest) confirms it; anything else is walked up first.
    auto pill_tree_cookie = xcb_query_tree(c_, window);
    auto tree_cookie = xcb_query_tree(c_, root_);
    auto pill_geometry_cookie = xcb_get_geometry(c_, window);
    auto current_cookie = xcb_get_property(c_, 0, root_, atoms_.current_desktop, XCB_ATOM_CARDINAL, 0, 1);
    auto wm_cookie = xcb_get_property(c_, 0, root_, atoms_.wm_check, XCB_ATOM_WINDOW, 0, 1);
    // All five replies are read before the first early return, so none stays queued on the
    // connection.
    auto pill_tree = reply(xcb_query_tree_reply(c_, pill_tree_cookie, nullptr));
    auto tree = reply(xcb_query_tree_reply(c_, tree_cookie, nullptr));
    auto pill_geometry = reply(xcb_get_geometry_reply(c_, pill_geometry_cookie, nullptr));
    auto current = reply(xcb_get_property_reply(c_, current_cookie, nullptr));
    auto wm = reply(xcb_get_property_reply(c_, wm_cookie, nullptr));
    // Whether a window manager has announced itself, and top-level windows may therefore be its
    // frames.
    bool framed = wm && xcb_get_property_value_length(wm.get()) >= 4;
    if (!pill_tree || !tree || !pill_geometry) return std::nullopt;
    xcb_window_t top = window;
    if (pill_tree->parent != root_) {
      auto found = top_level(window);
      if (!found) return std::nullopt;
      top = *found;
      // The first geometry was relative to the pill's parent; the top-level's is relative to the
      // root, like that of the windows it is compared with.
      pill_geometry = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, top), nullptr));
      if (!pill_geometry) return std::nullopt;
    }
    Rect p = rect_of(*pill_geometry);
    if (p.empty()) return std::nullopt;
    auto current_desktop = cardinal_of(current.get());

    // Root children run bottom to top: the ones after the pill are above it, nearest last.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = xcb_query_tree_children_length(tree.get());
    int at = -1;
    for (int i = 0; i < count; ++i) {
      if (children[i] == top) at = i;
    }
    // The two tree queries are separate requests, so the pill may have been moved to another
    // parent or destroyed between them.
    if (at < 0) return std::nullopt;
    std::vector<xcb_window_t> above;
    // With children [a, pill, b, c], `at` is 1 and the list becomes [c, b].
    for (int i = count - 1; i > at && above.size() < kMaxExamined; --i) above.push_back(children[i]);
    if (above.empty()) return std::nullopt;

    // Every query of a stage is sent before the first answer is read: one round trip each.
    std::vector<xcb_get_window_attributes_cookie_t> attribute_cookies;
    std::vector<xcb_get_geometry_cookie_t> geometry_cookies;
    for (auto w : above) {
      attribute_cookies.push_back(xcb_get_window_attributes(c_, w));
      geometry_cookies.push_back(xcb_get_geometry(c_, w));
    }
    std::vector<xcb_window_t> candidates;
    for (std::size_t i = 0; i < above.size(); ++i) {
      auto attributes = reply(xcb_get_window_attributes_reply(c_, attribute_cookies[i], nullptr));
      auto geometry = reply(xcb_get_geometry_reply(c_, geometry_cookies[i], nullptr));
      if (!attributes || !geometry) continue;  // gone meanwhile: skipped
      // Unmapped windows cover nothing, and override-redirect ones, such as menus and tooltips,
      // are outside the window manager's stacking and not counted.
      if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect) continue;
      Rect r = rect_of(*geometry);
      if (r.empty() || !r.overlaps(p)) continue;
      candidates.push_back(above[i]);
    }
    if (candidates.empty()) return std::nullopt;

    // Always-on-top and hidden windows are told by their state and type; only the rest need
    // their desktop and class.
    auto clients = client_windows(candidates, framed);
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> kinds;
    for (auto w : clients) {
      // The lengths are in 4-byte units, so up to 64 states and 16 types are read.
      kinds.push_back({xcb_get_property(c_, 0, w, atoms_.net_wm_state, XCB_ATOM_ATOM, 0, 64),
                       xcb_get_property(c_, 0, w, atoms_.window_type, XCB_ATOM_ATOM, 0, 16)});
    }
    std::vector<xcb_window_t> ordinary;
    // Both replies are read before the window is judged. A window that has neither property gives
    // empty lists and counts as ordinary.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto state = reply(xcb_get_property_reply(c_, kinds[i].first, nullptr));
      auto type = reply(xcb_get_property_reply(c_, kinds[i].second, nullptr));
      bool skip = false;
      for (auto a : atoms_of(state.get())) skip = skip || a == atoms_.above || a == atoms_.hidden;
      for (auto a : atoms_of(type.get())) skip = skip || a == atoms_.dock;
      if (!skip) ordinary.push_back(clients[i]);
    }
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> places;
    for (auto w : ordinary) {
      places.push_back({xcb_get_property(c_, 0, w, atoms_.desktop, XCB_ATOM_CARDINAL, 0, 1),
                        xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64)});
    }
    std::optional<std::string> found;
    for (const auto& [desktop_cookie, class_cookie] : places) {
      auto desktop = reply(xcb_get_property_reply(c_, desktop_cookie, nullptr));
      auto wm_class = reply(xcb_get_property_reply(c_, class_cookie, nullptr));
      if (found) continue;  // the rest are still read, so that no reply is left queued
      auto on = cardinal_of(desktop.get());
      // On desktop 1, a window with 0 is elsewhere, while one with 1 or 0xFFFFFFFF is here. If
      // either number is unknown the window counts as here, so a manager without desktops still
      // gets an answer.
      bool elsewhere = on && current_desktop && *on != kAllDesktops && *on != *current_desktop;
      if (!elsewhere) found = class_of(wm_class.get());
    }
    return found;
  }

  tl::expected<void, std::string> check_transparency(WindowHandle pill) override {
    auto serial = serial_.lock(kPillLogTarget, "check_transparency");
    if (!connected()) return tl::unexpected(std::string("no connection to the X server"));
    auto attributes = reply(xcb_get_window_attributes_reply(
        c_, xcb_get_window_attributes(c_, static_cast<xcb_window_t>(pill)), nullptr));
    auto owner = reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.cm_owner), nullptr));
    // A pill window that no longer exists gives this error too. Depth 32 is what leaves room for
    // alpha beside 24 bits of colour.
    if (!attributes || visual_depth(attributes->visual) != 32) return tl::unexpected(std::string("the pill has no alpha visual"));
    if (!owner || owner->owner == XCB_NONE) {
      return tl::unexpected(fmt::format("no compositing manager owns _NET_WM_CM_S{}", screen_number_));
    }
    return {};
  }

  tl::expected<void, std::string> raise(WindowHandle pill) override {
    auto serial = serial_.lock(kPillLogTarget, "raise");
    if (!connected()) return tl::unexpected(std::string("no connection to the X server"));
    // Stacking is among siblings, so under a window manager it is the frame that has to be raised,
    // not the pill inside it.
    auto top = top_level(static_cast<xcb_window_t>(pill));
    if (!top) return tl::unexpected(std::string("the pill window does not exist"));
    // XRaiseWindow's request; the input focus stays where it is.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // The checked form lets xcb_request_check wait for this request's outcome and hand over its
    // error, which the caller must free.
    auto cookie = xcb_configure_window_checked(c_, *top, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    if (auto* error = xcb_request_check(c_, cookie)) {
      std::string text = fmt::format("X error {} on ConfigureWindow", static_cast<int>(error->error_code));
      std::free(error);
      return tl::unexpected(text);
    }
    return {};
  }

 private:
  // Expects the lock to be held, since it may replace the connection and all that was read from
  // it. Atoms, root and screen belong to one connection and are not to be kept across calls.
  bool connected() {
    // An xcb connection error is permanent, so a broken connection is closed and a new one opened.
    if (c_ && !xcb_connection_has_error(c_)) return true;
    if (c_) xcb_disconnect(c_);
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    // xcb_connect returns an object even when it fails; it stays in c_, and the next call or the
    // destructor disconnects it.
    if (xcb_connection_has_error(c_)) return false;
    screen_number_ = screen;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    // The number comes from the display name: ":0.1" gives screen 1, so the iterator steps once.
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    screen_ = it.data;
    root_ = screen_->root;
    const std::string cm = fmt::format("_NET_WM_CM_S{}", screen);
    const char* names[] = {"WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN",
                           "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_DESKTOP",
                           "_NET_CURRENT_DESKTOP", cm.c_str(), "_NET_SUPPORTING_WM_CHECK"};
    // Runs parallel to `names`: entry i receives the atom of name i. A new atom needs an entry at
    // the same place in both arrays and a higher kAtoms.
    xcb_atom_t* slots[] = {&atoms_.wm_state, &atoms_.net_wm_state, &atoms_.above, &atoms_.hidden, &atoms_.window_type,
                           &atoms_.dock, &atoms_.desktop, &atoms_.current_desktop, &atoms_.cm_owner,
                           &atoms_.wm_check};
    constexpr int kAtoms = 10;
    xcb_intern_atom_cookie_t cookies[kAtoms];
    // The 0 has the server create names it does not know yet, so the atoms still hold if a window
    // manager or compositing manager starts later.
    for (int i = 0; i < kAtoms; ++i) cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    for (int i = 0; i < kAtoms; ++i) {
      auto r = reply(xcb_intern_atom_reply(c_, cookies[i], nullptr));
      *slots[i] = r ? r->atom : XCB_NONE;
    }
    return true;
  }

  // The root's child that holds `window` (the window itself for the override-redirect pill).
  std::optional<xcb_window_t> top_level(xcb_window_t window) {
    // Each step up is a round trip. For a pill in a frame, the first step finds the frame and the
    // second finds the root as its parent and returns the frame. The limit of 64 ends the walk if
    // the tree keeps changing.
    for (int depth = 0; depth < 64; ++depth) {
      auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr));
      if (!tree) return std::nullopt;
      if (tree->parent == root_ || tree->parent == XCB_NONE) return window;
      window = tree->parent;
    }
    return std::nullopt;
  }

  // The client window of each top-level, in order. Without a window manager the top-level
  // is the client itself; a window manager's frame (no WM_STATE of its own) holds the client
  // (its child with WM_STATE).
  std::vector<xcb_window_t> client_windows(const std::vector<xcb_window_t>& frames, bool framed) {
    if (!framed) return frames;
    std::vector<xcb_get_property_cookie_t> own_state;
    std::vector<xcb_query_tree_cookie_t> trees;
    for (auto w : frames) {
      // A length of 0 fetches no data: the reply's type alone tells whether the property exists,
      // being XCB_NONE when it does not.
      own_state.push_back(xcb_get_property(c_, 0, w, atoms_.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
      trees.push_back(xcb_query_tree(c_, w));
    }
    // Each top-level stands for itself until a child with WM_STATE replaces it, so the result
    // keeps the order and length of `frames`.
    std::vector<xcb_window_t> out = frames;
    std::vector<std::pair<std::size_t, xcb_window_t>> kids;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto state = reply(xcb_get_property_reply(c_, own_state[i], nullptr));
      auto tree = reply(xcb_query_tree_reply(c_, trees[i], nullptr));
      // Tested after both replies are read. A top-level with its own WM_STATE is already the
      // client, and one that has gone has no children to look at.
      if ((state && state->type != XCB_NONE) || !tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int k = 0; k < xcb_query_tree_children_length(tree.get()); ++k) kids.push_back({i, children[k]});
    }
    std::vector<xcb_get_property_cookie_t> kid_states;
    for (const auto& kid : kids) {
      kid_states.push_back(xcb_get_property(c_, 0, kid.second, atoms_.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
    }
    std::vector<bool> settled(frames.size(), false);
    for (std::size_t k = 0; k < kids.size(); ++k) {
      auto state = reply(xcb_get_property_reply(c_, kid_states[k], nullptr));
      auto [i, kid] = kids[k];
      // The first child with WM_STATE wins; the replies of its siblings are still read, so that
      // none is left queued.
      if (!settled[i] && state && state->type != XCB_NONE) {
        out[i] = kid;
        settled[i] = true;
      }
    }
    return out;
  }

  // X lists visuals under their depth, so the depth is found by searching each group for the id.
  // An id this screen does not have gives 0, which no caller takes for 32.
  int visual_depth(xcb_visualid_t visual) const {
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == visual) return d.data->depth;
      }
    }
    return 0;
  }

  // The revealing code and the hit-test thread may run the watchdog at once: one of them at a
  // time uses the connection.
  RecoveringMutex<std::monostate> serial_{"pill stack connection"};
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  int screen_number_ = 0;
  Atoms atoms_;
};

}  // namespace

std::unique_ptr<PillStackPlatform> make_x11_pill_stack() { return std::make_unique<X11PillStack>(); }

}  // namespace duz::desktop::linux
