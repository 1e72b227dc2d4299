#include "framework/gtk/window_placement.hpp"

namespace duz::framework::gtk {

bool lies_inside(const LogicalRect& f, const LogicalRect& m) {
  return f.x >= m.x && f.y >= m.y && f.x + f.width <= m.x + m.width && f.y + f.height <= m.y + m.height;
}

LogicalRect first_frame_on(const LogicalRect& declared, const LogicalRect& monitor, int bottom_margin) {
  if (lies_inside(declared, monitor)) return declared;
  LogicalRect out = declared;
  out.x = monitor.x + (monitor.width - declared.width) / 2;
  out.y = monitor.y + monitor.height - bottom_margin - declared.height;
  // A monitor too low for the margin keeps the window's top on it.
  if (out.y < monitor.y) out.y = monitor.y;
  return out;
}

}  // namespace duz::framework::gtk
