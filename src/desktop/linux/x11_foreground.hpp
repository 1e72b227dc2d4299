#pragma once
// The foreground window on X11, on the calling thread's connection.
#include <memory>

#include "desktop/foreground_tracker.hpp"

namespace duz::desktop::linux {

std::unique_ptr<ForegroundSource> make_x11_foreground_source();

}  // namespace duz::desktop::linux
