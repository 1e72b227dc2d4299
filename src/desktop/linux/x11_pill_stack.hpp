#pragma once
// The pill's place in the X stacking order and its transparency, on an XCB connection of its
// own (safe from several threads; the queries of one run are pipelined). The stack is the
// root's children (the override-redirect pill is not in _NET_CLIENT_LIST_STACKING); states,
// types, desktops and WM_CLASS are read from the client inside each frame. Transparency holds
// while the pill has a 32-bit visual and a compositing manager owns _NET_WM_CM_S<screen>.
#include <memory>

#include "desktop/pill_watchdog.hpp"

namespace duz::desktop::linux {

std::unique_ptr<PillStackPlatform> make_x11_pill_stack();

}  // namespace duz::desktop::linux
