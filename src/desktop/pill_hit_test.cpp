#include "desktop/pill_hit_test.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/log.hpp"

namespace duz::desktop {

namespace {

// X keeps rectangle corners in 16 bits.
std::int32_t clamp16(double v) {
  if (!(v > -32768.0)) return -32768;
  if (v > 32767.0) return 32767;
  return static_cast<std::int32_t>(v);
}

bool same_rect(const HitRect& a, const HitRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool same_list(const HitList& a, const HitList& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(), same_rect);
}

}  // namespace

bool hit_rect_contains(const HitRect& r, double px, double py) {
  return r.x <= px && px < r.x + r.width && r.y <= py && py < r.y + r.height;
}

bool hit_list_contains(const HitList& list, double px, double py) {
  if (!list) return true;
  for (const auto& r : *list) {
    if (hit_rect_contains(r, px, py)) return true;
  }
  return false;
}

std::vector<InputRect> input_region(const std::vector<HitRect>& rects) {
  std::vector<InputRect> out;
  for (const auto& r : rects) {
    std::int32_t x0 = clamp16(std::ceil(r.x));
    std::int32_t x1 = clamp16(std::ceil(r.x + r.width));
    std::int32_t y0 = clamp16(std::ceil(r.y));
    std::int32_t y1 = clamp16(std::ceil(r.y + r.height));
    if (x1 > x0 && y1 > y0) out.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  return out;
}

void PillHitTest::pass(std::optional<WindowHandle> pill, core::HitRegions& regions, const core::DismissArm& arm) {
  visible_ = false;
  if (!pill) return;
  auto placement = platform_.placement(*pill);
  if (!placement || !placement->visible) {
    applied_.reset();
    return;
  }
  visible_ = true;
  if (++visible_passes_ >= kWatchdogEveryPasses) {
    visible_passes_ = 0;
    if (hooks_.watchdog_tick) hooks_.watchdog_tick();
  }
  // The server routes clicks by the input region, so the cursor matters only to the outside-click
  // report: it is read only while the page asks for that report, and an idle pill costs no
  // round trip to the server.
  const bool armed = arm.armed.load();
  std::optional<PointerState> pointer;
  if (armed) {
    auto read = platform_.pointer();
    if (!read) return;
    pointer = *read;
  }

  bool inside = true;
  bool changed = false;
  HitList wanted;
  {
    auto list = regions.lock(kPillHitTestLogTarget, "");
    if (pointer) inside = hit_list_contains(*list, pointer->x - placement->x, pointer->y - placement->y);
    changed = !applied_ || !same_list(*applied_, *list);
    if (changed) wanted = *list;
  }

  if (pointer) {
    if (pointer->left_down && !was_down_ && !inside && hooks_.outside_click) hooks_.outside_click();
    was_down_ = pointer->left_down;
  } else {
    was_down_ = false;
  }

  if (!changed) return;
  std::optional<std::vector<InputRect>> region;
  if (wanted) region = input_region(*wanted);
  if (auto set = platform_.set_input_region(*pill, region); !set) {
    DUZ_WARN(kPillHitTestLogTarget, "pill hit-test: set_ignore_cursor_events failed: {}", set.error());
    return;
  }
  applied_ = std::move(wanted);
}

Duration PillHitTest::rest_limit() const {
  const int passes = visible_ ? kWatchdogEveryPasses - 1 - visible_passes_ : kWatchdogEveryPasses;
  return kHitTestPeriod * std::max(passes, 0);
}

void PillHitTest::credit_rest(Duration slept) {
  if (!visible_) return;
  const auto passes = static_cast<int>(slept / kHitTestPeriod);
  visible_passes_ = std::min(visible_passes_ + passes, kWatchdogEveryPasses - 1);
}

void pill_hit_test_loop(PillHitTest& loop, const std::function<std::optional<WindowHandle>()>& pill,
                        core::HitRegions& regions, const core::DismissArm& arm, Clock& clock, const WorkerStopFlag& stop) {
  while (!stop.is_stopped()) {
    clock.sleep_for(kHitTestPeriod);
    if (stop.is_stopped()) return;
    // Counted before the pass: a change noted during it ends the rest below at once.
    const std::uint64_t before = regions.changes.count();
    loop.pass(pill(), regions, arm);
    if (arm.armed.load()) continue;
    // A stop set meanwhile is seen when the rest ends (within about 2 s; nothing waits for it).
    const Instant start = clock.now();
    regions.changes.wait(clock, before, start + loop.rest_limit());
    loop.credit_rest(clock.now() - start);
  }
}

}  // namespace duz::desktop
