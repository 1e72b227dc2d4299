#include "desktop/linux/x11_foreground.hpp"

#include "desktop/linux/x11_windows.hpp"

namespace duz::desktop::linux {

namespace {

class X11ForegroundSource final : public ForegroundSource {
 public:
  std::optional<WindowHandle> foreground_window() override { return x11::thread_foreground_window(); }
};

}  // namespace

std::unique_ptr<ForegroundSource> make_x11_foreground_source() { return std::make_unique<X11ForegroundSource>(); }

}  // namespace duz::desktop::linux
