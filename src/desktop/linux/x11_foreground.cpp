#include "desktop/linux/x11_foreground.hpp"

#include "desktop/linux/x11_windows.hpp"

namespace duz::desktop::linux {

namespace {

class X11ForegroundSource final : public ForegroundSource {
 public:
  std::optional<WindowHandle> foreground_window() override {
    auto c = x11::thread_connection();
    if (!c) return std::nullopt;
    auto window = x11::foreground_window(**c);
    if (!window) return std::nullopt;
    return static_cast<WindowHandle>(*window);
  }
};

}  // namespace

std::unique_ptr<ForegroundSource> make_x11_foreground_source() { return std::make_unique<X11ForegroundSource>(); }

}  // namespace duz::desktop::linux
