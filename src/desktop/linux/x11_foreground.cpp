#include "desktop/linux/x11_foreground.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "desktop/linux/x11_windows.hpp"

#include <X11/Xatom.h>

namespace duz::desktop::linux {

ForegroundNotices::WakeDescriptor::WakeDescriptor() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ForegroundNotices::WakeDescriptor::~WakeDescriptor() {
  if (fd >= 0) ::close(fd);
}

void ForegroundNotices::WakeDescriptor::wake() const {
  const std::uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

ForegroundNotices::ForegroundNotices() : wake_(std::make_shared<WakeDescriptor>()) {}

ForegroundNotices::~ForegroundNotices() = default;

bool ForegroundNotices::heard(x11::Connection& c) {
  if (!listening_) {
    ::Display* d = c.display();
    x11::ErrorTrap trap(c);
    XSelectInput(d, c.root(), PropertyChangeMask);
    if (trap.sync() != 0) return false;
    listening_ = true;
    follow_manager(c);
  }
  return announced_;
}

// Whether a manager keeps the active window now; its check window is followed so that its end
// is heard of.
void ForegroundNotices::follow_manager(x11::Connection& c) {
  announced_ = false;
  auto check = x11::long_property(c, c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
  if (!check || *check == 0) return;
  x11::ErrorTrap trap(c);
  XSelectInput(c.display(), static_cast<::Window>(*check), StructureNotifyMask);
  if (trap.sync() != 0) return;  // a manager that has gone already
  check_window_ = static_cast<::Window>(*check);
  announced_ = true;
}

bool ForegroundNotices::take(x11::Connection& c) {
  if (!listening_) return true;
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

void ForegroundNotices::block(x11::Connection& c, int extra, std::optional<std::chrono::milliseconds> timeout) {
  ::Display* d = c.display();
  XFlush(d);
  // Events already read into the connection's queue would not make its descriptor readable:
  // the ones heard here end the block at once, any other is nobody's on this connection.
  while (XQLength(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == PropertyNotify || event.type == DestroyNotify) {
      XPutBackEvent(d, &event);
      return;
    }
  }
  pollfd p[3] = {{ConnectionNumber(d), POLLIN, 0}, {wake_->fd, POLLIN, 0}, {extra, POLLIN, 0}};
  int ms = timeout ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout->count(), 0)) : -1;
  (void)::poll(p, extra >= 0 ? 3 : 2, ms);
}

void ForegroundNotices::wake() { wake_->wake(); }

void ForegroundNotices::wake_on(const WorkerStopFlag& stop) {
  // Held weakly: a stop after the notices have gone has nothing to wake.
  std::weak_ptr<WakeDescriptor> weak = wake_;
  stop.on_stop([weak] {
    if (auto w = weak.lock()) w->wake();
  });
}

namespace {

// A pass at most every period, as the tracker's rhythm has it; with a manager that announces
// the changes, between passes the thread sleeps until one comes, instead of looking every 150 ms.
class X11ForegroundSource final : public ForegroundSource {
 public:
  std::optional<WindowHandle> foreground_window() override { return x11::thread_foreground_window(); }

  bool wait_for_change(Clock& clock, Duration period, const WorkerStopFlag& stop) override {
    clock.sleep_for(period);
    auto c = x11::thread_connection();
    if (!c) return true;
    if (!started_) {
      // The first pass asks anyway: nothing was heard before listening began.
      started_ = true;
      notices_.wake_on(stop);
      (void)notices_.heard(**c);
      return true;
    }
    while (!stop.is_stopped()) {
      if (notices_.take(**c) || !notices_.heard(**c)) return true;
      notices_.block(**c, -1, std::nullopt);
    }
    return false;
  }

 private:
  bool started_ = false;
  ForegroundNotices notices_;
};

}  // namespace

std::unique_ptr<ForegroundSource> make_x11_foreground_source() { return std::make_unique<X11ForegroundSource>(); }

}  // namespace duz::desktop::linux
