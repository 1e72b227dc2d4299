#include "desktop/foreground_tracker.hpp"

#include <algorithm>

namespace duz::desktop {

void track_foreground(const std::vector<std::optional<WindowHandle>>& own, std::optional<WindowHandle> foreground,
                      core::LastExternalForeground& last) {
  if (!foreground) return;
  if (std::find(own.begin(), own.end(), foreground) != own.end()) return;
  last.hwnd.store(*foreground, std::memory_order_relaxed);
}

void foreground_tracker_loop(const std::function<std::vector<std::optional<WindowHandle>>()>& own_windows,
                             ForegroundSource& source, core::LastExternalForeground& last, Clock& clock,
                             const WorkerStopFlag& stop) {
  while (!stop.is_stopped()) {
    const bool changed = source.wait_for_change(clock, kForegroundPeriod, stop);
    if (stop.is_stopped()) return;
    // Listing the program's own windows asks the window thread; not for a pass that would
    // store what is stored already.
    if (!changed) continue;
    auto own = own_windows();
    track_foreground(own, source.foreground_window(), last);
  }
}

}  // namespace duz::desktop
