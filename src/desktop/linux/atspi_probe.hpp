#pragma once
// The focus probe's platform on Linux: the window system through the calling thread's X
// connection, and the accessibility tree through AT-SPI2 on one thread of its own (with its
// own GLib main context and an 800 ms call time-out). A probe that does not answer within 1 s,
// or a desktop without a session bus or accessibility bus, has no focused node to offer.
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

  struct Worker;

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace duz::desktop::x11
