#pragma once
// Remembers the last window outside the program that held the foreground, so that a click on
// the pill or the dashboard still leaves the core knowing where the user was typing. A pass at
// most every 150 ms; a window system that announces every change of the foreground lets the
// thread sleep from one change to the next. The stored handle is never cleared (readers check
// that it still exists).
#include <functional>
#include <optional>
#include <vector>

#include "core/services/desktop.hpp"
#include "core/shared_records.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace duz::desktop {

using core::services::WindowHandle;

inline constexpr Millis kForegroundPeriod{150};

class ForegroundSource {
 public:
  virtual ~ForegroundSource() = default;
  // The window holding the foreground; none when no window does.
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // Waits until the next pass is due and answers whether the foreground may have changed. A
  // source that cannot tell sleeps `period` on `clock` and answers true; one that hears of
  // every change (the X11 one with a window manager) sleeps `period`, then until a change
  // comes, and answers false only when `stop` ended that wait.
  virtual bool wait_for_change(Clock& clock, Duration period, const WorkerStopFlag& stop) {
    (void)stop;
    clock.sleep_for(period);
    return true;
  }
};

// Stores `foreground` unless it is none or one of `own` (a window whose handle could not be
// read is simply absent from `own`).
void track_foreground(const std::vector<std::optional<WindowHandle>>& own, std::optional<WindowHandle> foreground,
                      core::LastExternalForeground& last);

// The thread body: a pass each time `source` says the foreground may have changed (at most every
// 150 ms on `clock`), until `stop` is set (no store after it).
void foreground_tracker_loop(const std::function<std::vector<std::optional<WindowHandle>>()>& own_windows,
                             ForegroundSource& source, core::LastExternalForeground& last, Clock& clock,
                             const WorkerStopFlag& stop);

}  // namespace duz::desktop
