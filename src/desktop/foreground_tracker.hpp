#pragma once
// Remembers the last window outside the program that held the foreground, so that a click on
// the pill or the dashboard still leaves the core knowing where the user was typing. A pass
// every 150 ms, left out when the window system said that the foreground did not change; the
// stored handle is never cleared (readers check that it still exists).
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
  // Sleeps `period` on `clock`; false when the source knows that the foreground has not changed
  // meanwhile, so that the pass can be left out. A source that cannot tell answers true.
  virtual bool sleep_and_check(Clock& clock, Duration period) {
    clock.sleep_for(period);
    return true;
  }
};

// Stores `foreground` unless it is none or one of `own` (a window whose handle could not be
// read is simply absent from `own`).
void track_foreground(const std::vector<std::optional<WindowHandle>>& own, std::optional<WindowHandle> foreground,
                      core::LastExternalForeground& last);

// The thread body: sleeps 150 ms on `clock`, then one pass unless `source` knows that nothing
// changed, until `stop` is set (no store after it).
void foreground_tracker_loop(const std::function<std::vector<std::optional<WindowHandle>>()>& own_windows,
                             ForegroundSource& source, core::LastExternalForeground& last, Clock& clock,
                             const WorkerStopFlag& stop);

}  // namespace duz::desktop
