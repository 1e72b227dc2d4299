#pragma once
// Records registered in the managed-state store besides AppState, each found by its type:
// the sign-in gate, the updater's state, the pill's hit regions and dismiss flag, the last
// foreground window of another program, and the three workers' stop flags.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log_targets.hpp"
#include "util/change_count.hpp"
#include "util/clock.hpp"
#include "util/recovering_mutex.hpp"
#include "util/runtime.hpp"

namespace duz::core {

// The sign-in gate: two atomic flags read and written without a lock. The pill is shown only
// while both are set.
struct AuthGateState {
  std::atomic<bool> authenticated{false};
  std::atomic<bool> pill_first_frame{false};
  explicit AuthGateState(bool signed_in = false) : authenticated(signed_in) {}
};

enum class UpdaterPhase { Idle, Checking, Installing };

// The offer an update check holds: its version and the downloadable update (the updater's
// own type, opaque here).
struct UpdateOffer {
  std::string version;
  std::shared_ptr<void> update;
};

struct UpdaterStateData {
  UpdaterPhase phase = UpdaterPhase::Idle;
  std::optional<std::uint64_t> found_at;  // Unix milliseconds of the offer's first sighting
  std::optional<UpdateOffer> offer;
};

// The updater's state under one mutex named "UpdaterState".
class UpdaterState : public RecoveringMutex<UpdaterStateData> {
 public:
  UpdaterState() : RecoveringMutex<UpdaterStateData>("UpdaterState") {}
};

// One clickable rectangle of the pill, window-relative physical pixels.
struct HitRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // x and y finite; width and height finite and above zero.
  bool is_valid() const;
  // "HitRect { x: 1.0, y: 2.5, width: 3.0, height: 4.0 }"
  std::string debug_text() const;
};

inline constexpr std::size_t kMaxHitRegions = 32;

// Counts the page's changes to what the pill hit-test loop reads (the regions, the dismiss
// flag), so that the loop can sleep until one comes instead of looking every 33 ms.
using PillInputChanges = ChangeCount;

// The pill's clickable rectangles: none until the pill reports them (the whole pill is
// clickable), then the last list accepted (an empty list makes it click-through). Whoever
// replaces the list or sets DismissArm notes it in `changes`.
class HitRegions : public RecoveringMutex<std::optional<std::vector<HitRect>>> {
 public:
  HitRegions() : RecoveringMutex<std::optional<std::vector<HitRect>>>("HitRegions") {}
  PillInputChanges changes;
};

// Allows "pill:outside-click" while set.
struct DismissArm {
  std::atomic<bool> armed{false};
};

// The last foreground window that is not one of the program's own (0: none).
struct LastExternalForeground {
  std::atomic<std::int64_t> hwnd{0};
};

// One type per stopped worker, so that the exit callback finds each by type.
struct ConfigWatcherStopFlag {
  WorkerStopFlag flag;
};
struct HitTestStopFlag {
  WorkerStopFlag flag;
};
struct ForegroundTrackerStopFlag {
  WorkerStopFlag flag;
};

}  // namespace duz::core

namespace duz::core {

// The clock every core timer and stamp reads; `run` registers the system clock, tests a fake.
struct CoreClock {
  std::shared_ptr<Clock> clock;
};

}  // namespace duz::core
