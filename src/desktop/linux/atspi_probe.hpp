#pragma once
// The focus probe's platform on Linux: the window system through the calling thread's X
// connection, and the accessibility tree through the AT-SPI2 bus protocol on one thread of its
// own, over a private D-Bus connection (no libatspi, so it can share a process with GTK's
// accessibility bridge), each call with an 800 ms time-out. A probe that does not answer
// within 1 s, or a desktop without a session bus or accessibility bus, has no focused node to
// offer.
#include <memory>

#include "desktop/focus_probe.hpp"
#include "util/clock.hpp"

namespace duz::desktop::x11 {

class AtspiFocusPlatform final : public FocusPlatform {
 public:
  explicit AtspiFocusPlatform(std::shared_ptr<Clock> clock);
  ~AtspiFocusPlatform() override;

  std::optional<WindowHandle> foreground_window() override;
  std::optional<WindowOwner> window_owner(WindowHandle window) override;
  tl::expected<std::optional<AccessibleNode>, std::string> focused_node(std::uint32_t pid) override;
  // Counted from the applications' reports on the accessibility bus, once they have had time to
  // hear that someone listens.
  std::optional<std::uint64_t> focus_changes() override;
  // On the calling thread's X connection (one thread only: the poller's), with a window manager
  // that announces the foreground: until it moves, or a report comes from the bus.
  bool wait_for_change(Instant deadline, const WorkerStopFlag& stop) override;

  struct Worker;

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace duz::desktop::x11
