/*
 * Checks which frame first_frame_on returns for one declared frame, one bottom margin and a range
 * of monitor rectangles, some too small to hold the frame.
 */
#include "framework/gtk/window_placement.hpp"

#include <gtest/gtest.h>

namespace duz::framework::gtk {
namespace {

// The pill's declared frame and its distance from the bottom of a 1080-line screen.
constexpr LogicalRect kDeclared{832, 885, 200, 134};
constexpr int kMargin = 61;

TEST(WindowPlacement, TheDeclaredFrameStaysWhereItLiesInsideTheMonitorElseGoesBottomCentre) {
  struct Case {
    const char* name;
    LogicalRect monitor;
    LogicalRect wanted;
  };
  // A moved frame is centred and set above the margin: 1366x768 gives x = (1366 - 200) / 2 = 583
  // and y = 768 - 134 - 61 = 573. On the 150-high monitor y would be -45, so the top edge is used.
  const Case cases[] = {
      {"1920x1080 keeps it", {0, 0, 1920, 1080}, kDeclared},
      {"3840x2160 keeps it", {0, 0, 3840, 2160}, kDeclared},
      {"1366x768 is too low", {0, 0, 1366, 768}, {583, 573, 200, 134}},
      {"1920x1080 at scale 2 is 960x540", {0, 0, 960, 540}, {380, 345, 200, 134}},
      {"a primary monitor right of another", {1920, 0, 1366, 768}, {2503, 573, 200, 134}},
      {"a monitor that holds it but not its right edge", {0, 0, 1000, 1080}, {400, 885, 200, 134}},
      {"exactly the frame's extent", {0, 0, 1032, 1019}, kDeclared},
      {"too low for the margin", {0, 0, 400, 150}, {100, 0, 200, 134}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_frame_on(kDeclared, c.monitor, kMargin), c.wanted) << c.name;
  }
}

}  // namespace
}  // namespace duz::framework::gtk
