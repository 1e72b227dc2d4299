#pragma once
// The pill's click-through and its outside-click report. The page reports its painted
// rectangles (HitRegions); the loop gives the pill window exactly that input region, so the
// server itself sends clicks on the transparent parts to the window below, with no lag. While
// the page asks for it (DismissArm), the loop also reads the cursor and the left button about
// thirty times a second: a new press outside the painted parts is reported as
// "pill:outside-click"; and every 60th pass with the pill shown runs the watchdog.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/services/desktop.hpp"
#include "core/shared_records.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace duz::desktop {

using core::HitRect;
using core::services::WindowHandle;
using HitList = std::optional<std::vector<HitRect>>;

inline constexpr std::string_view kPillHitTestLogTarget = core::kPillHitTestLogTarget;
inline constexpr Millis kHitTestPeriod{33};
inline constexpr int kWatchdogEveryPasses = 60;

// x <= px < x + width and y <= py < y + height; a comparison with NaN is false.
bool hit_rect_contains(const HitRect& rect, double px, double py);
// No list yet: inside everywhere. An empty list: outside everywhere.
bool hit_list_contains(const HitList& list, double px, double py);

// A pixel rectangle of the input region, window-relative.
struct InputRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const InputRect&) const = default;
};
// The pixels whose integer coordinates the inside test accepts: [ceil(x), ceil(x + w)) and the
// same for y; rectangles that hold no pixel are left out.
std::vector<InputRect> input_region(const std::vector<HitRect>& rects);

struct PointerState {
  double x = 0;  // screen, physical pixels
  double y = 0;
  bool left_down = false;
};

struct PillPlacement {
  bool visible = false;
  std::int32_t x = 0;  // screen position of the window's top-left corner
  std::int32_t y = 0;
};

// What the loop asks of the window system, all from the loop's own thread.
class PillInputPlatform {
 public:
  virtual ~PillInputPlatform() = default;
  // Whether the pill is shown and where; the error when the window cannot be read.
  virtual tl::expected<PillPlacement, std::string> placement(WindowHandle pill) = 0;
  // The cursor and the left button, in one request (asked only while the outside-click report
  // is armed).
  virtual tl::expected<PointerState, std::string> pointer() = 0;
  // The input region: the whole window for no list, else the rectangles (none: no input).
  virtual tl::expected<void, std::string> set_input_region(WindowHandle pill, const std::optional<std::vector<InputRect>>& region) = 0;
};

// One loop's variables; `pass` is one turn of it.
class PillHitTest {
 public:
  struct Hooks {
    std::function<void()> outside_click;  // emit "pill:outside-click"
    std::function<void()> watchdog_tick;  // pill_watchdog(pill, Tick)
  };
  PillHitTest(PillInputPlatform& platform, Hooks hooks) : platform_(platform), hooks_(std::move(hooks)) {}

  // `pill` none: no window "main" (nothing changes).
  void pass(std::optional<WindowHandle> pill, core::HitRegions& regions, const core::DismissArm& arm);

  bool region_applied() const { return applied_.has_value(); }

  // How long the loop may sleep after this pass when nothing changes: until the pass that runs
  // the watchdog is due (a pill not shown: as long as between two watchdog runs).
  Duration rest_limit() const;
  // Counts `slept` as the passes it stood in for (at most up to the watchdog's pass).
  void credit_rest(Duration slept);

 private:
  PillInputPlatform& platform_;
  Hooks hooks_;
  std::optional<HitList> applied_;  // none: unset (before the first pass and after a hide)
  bool was_down_ = false;
  bool visible_ = false;  // in the last pass
  int visible_passes_ = 0;
};

// The thread body until `stop` is set: a pass every 33 ms on `clock` while the outside-click
// report is armed. Otherwise a pass changes nothing until the page does (the regions, the
// arming, both noted in `regions.changes`) or the watchdog is due, so the loop sleeps until
// then and passes 33 ms after a change; an idle pill wakes it only for the watchdog. `pill`
// answers the pill window's handle (none when it has none).
void pill_hit_test_loop(PillHitTest& loop, const std::function<std::optional<WindowHandle>()>& pill,
                        core::HitRegions& regions, const core::DismissArm& arm, Clock& clock, const WorkerStopFlag& stop);

}  // namespace duz::desktop
