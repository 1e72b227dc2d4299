#pragma once
// Where a window that the program places itself first goes (internal to src/framework/gtk;
// plain arithmetic, logical pixels). Its declared frame is kept exactly where it lies inside the
// primary monitor; a frame that does not goes to the monitor's bottom centre, `bottom_margin`
// above its bottom edge, so that a small or scaled screen still shows it.
namespace duz::framework::gtk {

struct LogicalRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const LogicalRect&) const = default;
};

bool lies_inside(const LogicalRect& frame, const LogicalRect& monitor);

LogicalRect first_frame_on(const LogicalRect& declared, const LogicalRect& monitor, int bottom_margin);

}  // namespace duz::framework::gtk
