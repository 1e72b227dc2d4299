#include "desktop/linux/x11_foreground.hpp"

#include "desktop/linux/x11_windows.hpp"

#include <X11/Xatom.h>

namespace duz::desktop::linux {

namespace {

// With a window manager that keeps _NET_ACTIVE_WINDOW, every change of the foreground is a
// property change on the root window, so a pass is needed only after one; asking the server on
// every pass kept this thread waking several times a pass for nothing. Without such a manager
// (the focus is then the answer) every pass asks, as there is no change to hear of.
class X11ForegroundSource final : public ForegroundSource {
 public:
  std::optional<WindowHandle> foreground_window() override { return x11::thread_foreground_window(); }

  bool sleep_and_check(Clock& clock, Duration period) override {
    clock.sleep_for(period);
    auto c = x11::thread_connection();
    if (!c) return true;
    if (!watching_) {
      watch(**c);
      return true;
    }
    bool changed = read_notices(**c);
    return changed || !notices_;
  }

 private:
  // From now on, hear of the root's property changes and of the manager's check window going.
  void watch(x11::Connection& c) {
    ::Display* d = c.display();
    {
      x11::ErrorTrap trap(c);
      XSelectInput(d, c.root(), PropertyChangeMask);
      if (trap.sync() != 0) return;
    }
    watching_ = true;
    follow_manager(c);
  }

  // Whether a manager keeps the active window now; its check window is followed so that its
  // end is heard of.
  void follow_manager(x11::Connection& c) {
    notices_ = false;
    auto check = x11::long_property(c, c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
    if (!check || *check == 0) return;
    x11::ErrorTrap trap(c);
    XSelectInput(c.display(), static_cast<::Window>(*check), StructureNotifyMask);
    if (trap.sync() != 0) return;  // a manager that has gone already
    check_window_ = static_cast<::Window>(*check);
    notices_ = true;
  }

  // Reads what arrived since the last pass; true when the foreground may have changed.
  bool read_notices(x11::Connection& c) {
    ::Display* d = c.display();
    const Atom active = c.atom("_NET_ACTIVE_WINDOW");
    const Atom check = c.atom("_NET_SUPPORTING_WM_CHECK");
    bool changed = false, manager = false;
    XEvent event;
    while (XCheckMaskEvent(d, PropertyChangeMask | StructureNotifyMask, &event)) {
      if (event.type == PropertyNotify && event.xproperty.window == c.root()) {
        if (event.xproperty.atom == active) changed = true;
        if (event.xproperty.atom == check) manager = true;
      } else if (event.type == DestroyNotify && event.xdestroywindow.window == check_window_) {
        manager = true;
      }
    }
    if (manager) {
      follow_manager(c);
      changed = true;
    }
    return changed;
  }

  bool watching_ = false;
  bool notices_ = false;  // a manager announces every change of the active window
  ::Window check_window_ = 0;
};

}  // namespace

std::unique_ptr<ForegroundSource> make_x11_foreground_source() { return std::make_unique<X11ForegroundSource>(); }

}  // namespace duz::desktop::linux
