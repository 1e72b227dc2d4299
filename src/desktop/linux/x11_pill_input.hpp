#pragma once
// The pill's input side on X11, on a connection of the hit-test thread's own: where the pill
// is and whether it is mapped come from its StructureNotify events (no request per pass), the
// cursor and the left button from one XQueryPointer, and the input region is the window's
// X Shape input shape; without a compositing manager it is its bounding shape too, so that
// only the painted parts are drawn.
#include <memory>

#include "desktop/pill_hit_test.hpp"

namespace duz::desktop::linux {

// Opens its connection on first use (from the thread that uses it).
std::unique_ptr<PillInputPlatform> make_x11_pill_input();

}  // namespace duz::desktop::linux
