/*
 * Tells where the pill window is, whether it is mapped and what the pointer does, and sets which
 * parts of the window take input. The position is kept in a cached state: track() reads it once
 * and subscribes to the window's events, and each later placement() call only applies the events
 * that have arrived. Pointer queries and region changes do not depend on that tracking. All of it
 * shares one private connection, opened by whichever operation comes first.
 */
#include "desktop/linux/x11_pill_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <fmt/format.h>

#include "desktop/linux/x11_display.hpp"

namespace duz::desktop::linux {

namespace {

class X11PillInput final : public PillInputPlatform {
 public:
  tl::expected<PillPlacement, std::string> placement(WindowHandle pill) override {
    auto c = connection();
    if (!c) return tl::unexpected(c.error());
    auto window = static_cast<::Window>(pill);
    // A destroyed window clears tracking_, so a later call with the same id starts over and fails
    // in track() unless the window exists again.
    if (window != tracked_ || !tracking_) {
      if (auto started = track(**c, window); !started) return tl::unexpected(started.error());
    }
    drain(**c);
    if (!tracking_) return tl::unexpected(fmt::format("window 0x{:x} no longer exists", window));
    return state_;
  }

  tl::expected<PointerState, std::string> pointer() override {
    auto c = connection();
    if (!c) return tl::unexpected(c.error());
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // The position is relative to the root window, the same space as the placement's x and y, so
    // the two can be compared directly. The window-relative pair is required by the call but not
    // used.
    if (!XQueryPointer((*c)->display(), (*c)->root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      return tl::unexpected(std::string("the pointer is on another screen"));
    }
    return PointerState{static_cast<double>(rx), static_cast<double>(ry), (mask & Button1Mask) != 0};
  }

  tl::expected<void, std::string> set_input_region(WindowHandle pill,
                                                   const std::optional<std::vector<InputRect>>& region) override {
    auto c = connection();
    if (!c) return tl::unexpected(c.error());
    ::Display* d = (*c)->display();
    auto window = static_cast<::Window>(pill);
    x11::ErrorTrap trap(**c);
    // Without a compositing manager nothing is transparent: the transparent parts of the frame
    // would cover what lies below with black. There the painted rectangles are also the
    // window's shape; with one, the window keeps its whole shape.
    const bool clip = region && !compositing(**c);
    // X rectangles hold 16-bit values, so coordinates and sizes must fit them.
    std::vector<XRectangle> rects;
    if (region) {
      for (const auto& r : *region) {
        rects.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                                   static_cast<unsigned short>(r.height)});
      }
    }
    // Both shapes are set on each call, so a clip left from a time without a compositing manager
    // is undone once there is one. No region: both reset. A region with a compositing manager:
    // input set, bounding reset. A region without one: both set.
    for (int kind : {ShapeInput, ShapeBounding}) {
      if (kind == ShapeInput ? region.has_value() : clip) {
        // An empty list is a valid region: with no rectangles the window takes no pointer input at
        // all. Unsorted makes no promise about their order, which the server could otherwise
        // reject.
        XShapeCombineRectangles(d, window, kind, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet, Unsorted);
      } else {
        // A None mask removes the client's shape, which gives the window back its full default
        // one.
        XShapeCombineMask(d, window, kind, 0, 0, None, ShapeSet);
      }
    }
    // Shape requests have no reply, so a failure, such as a window that is gone, shows only after
    // this sync.
    if (trap.sync() != 0) return tl::unexpected(trap.text().value_or("X error"));
    return {};
  }

 private:
  tl::expected<x11::Connection*, std::string> connection() {
    if (!connection_) {
      auto opened = x11::Connection::open();
      if (!opened) return tl::unexpected(opened.error());
      connection_ = std::move(*opened);
      int event = 0, error = 0;
      if (!XShapeQueryExtension(connection_->display(), &event, &error)) {
        // Dropped so that the next call opens and checks again, instead of using a connection
        // without the extension.
        connection_.reset();
        return tl::unexpected(std::string("the X server has no Shape extension"));
      }
    }
    return connection_.get();
  }

  // Whether a compositing manager owns this screen's _NET_WM_CM_S selection.
  bool compositing(x11::Connection& c) {
    ::Display* d = c.display();
    // The atom stays valid for the connection's life, so it is interned once; the owner is asked
    // for each time because a compositing manager can start or stop.
    if (cm_selection_ == 0) {
      const std::string name = fmt::format("_NET_WM_CM_S{}", DefaultScreen(d));
      cm_selection_ = XInternAtom(d, name.c_str(), False);
    }
    return XGetSelectionOwner(d, cm_selection_) != 0;
  }

  // Starts following `window`: its events from now on, its state as it is now.
  tl::expected<void, std::string> track(x11::Connection& c, ::Window window) {
    tracking_ = false;
    ::Display* d = c.display();
    x11::ErrorTrap trap(c);
    // Subscribing comes before reading: a change in between is then either in the values read or
    // waiting as an event. The other order could lose it.
    XSelectInput(d, window, StructureNotifyMask);
    XWindowAttributes attributes{};
    bool read = XGetWindowAttributes(d, window, &attributes) != 0;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    read = read && XQueryTree(d, window, &root, &parent, &children, &count) != 0;
    if (children) XFree(children);
    // tracking_ is still false here, so a failed start leaves nothing that placement() would take
    // for current.
    if (trap.sync() != 0 || !read) return tl::unexpected(trap.text().value_or("the pill window cannot be read"));
    parent_is_root_ = parent == c.root();
    tracked_ = window;
    tracking_ = true;
    state_.visible = attributes.map_state == IsViewable;
    locate(c);
    return {};
  }

  // The window's screen position, asked of the server (after a move inside another parent).
  void locate(x11::Connection& c) {
    ::Window child = 0;
    int x = 0, y = 0;
    x11::ErrorTrap trap(c);
    // On failure the last known position stays; if the window is gone, its DestroyNotify ends the
    // tracking.
    if (XTranslateCoordinates(c.display(), tracked_, c.root(), 0, 0, &x, &y, &child) && trap.sync() == 0) {
      state_.x = x;
      state_.y = y;
    }
  }

  void drain(x11::Connection& c) {
    ::Display* d = c.display();
    bool relocate = false;
    XEvent event;
    // Takes what has already arrived without waiting, in order, so the last event decides.
    while (XCheckWindowEvent(d, tracked_, StructureNotifyMask, &event)) {
      switch (event.type) {
        case MapNotify: state_.visible = true; break;
        case UnmapNotify: state_.visible = false; break;
        // Nothing after this event matters, and a pending relocate would ask about a window that
        // no longer exists.
        case DestroyNotify: tracking_ = false; return;
        case ReparentNotify: relocate = true; break;
        case ConfigureNotify: {
          // Root-relative for a window whose parent is the root (the override-redirect pill)
          // and for synthetic events; a framed window needs asking.
          const XConfigureEvent& e = event.xconfigure;
          // A real event inside a frame carries the offset within the frame, for example (4, 24),
          // which says nothing about the screen position.
          if (e.send_event || parent_is_root_) {
            state_.x = e.x;
            state_.y = e.y;
          } else {
            relocate = true;
          }
          break;
        }
        default: break;
      }
      // Updated at once, since ConfigureNotify events later in the queue are relative to the new
      // parent.
      if (event.type == ReparentNotify) parent_is_root_ = event.xreparent.parent == c.root();
    }
    // Asked once after the loop, however many events called for it, so a long drag costs one round
    // trip per drain.
    if (relocate) locate(c);
  }

  std::unique_ptr<x11::Connection> connection_;
  ::Atom cm_selection_ = 0;
  ::Window tracked_ = 0;
  bool tracking_ = false;
  bool parent_is_root_ = true;
  PillPlacement state_;
};

}  // namespace

std::unique_ptr<PillInputPlatform> make_x11_pill_input() { return std::make_unique<X11PillInput>(); }

}  // namespace duz::desktop::linux
