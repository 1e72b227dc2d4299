#pragma once
// Keeps the pill visible: a window that covers it gets the pill raised back above it (spaced
// out to once a minute when it stays covered), and the pill's transparency is checked on every
// run, with a warning when it is lost and a line when it comes back. Runs when the pill is
// revealed and every 60th visible pass of the hit-test loop.
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/services/desktop.hpp"
#include "util/log.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::desktop {

using core::services::PillEvent;
using core::services::WindowHandle;

inline constexpr std::string_view kPillLogTarget = "vozozivorize_dod::window::pill";
inline constexpr std::uint8_t kQuickRaises = 3;
inline constexpr std::uint8_t kTicksBetweenSlowRaises = 30;

std::string_view debug_name(PillEvent event);  // "Revealed", "Tick"

enum class Transparency : std::uint8_t { NotYetApplied, Applied, Refused };

struct PillMemory {
  bool escalated = false;
  Transparency transparency = Transparency::NotYetApplied;
  std::uint8_t raises = 0;             // saturating
  std::uint8_t ticks_since_raise = 0;  // saturating
  bool operator==(const PillMemory&) const = default;
};

struct LogLine {
  log::Level level;
  std::string text;
};

struct CoverDecision {
  bool raise = false;
  std::optional<LogLine> message;
};

// Updates the memory for one run; `covering` is the covering window's class (none: uncovered).
CoverDecision decide_cover(PillMemory& memory, const std::optional<std::string>& covering, PillEvent event);
// Updates the memory for one transparency check; the line to log on a change of outcome.
std::optional<LogLine> note_transparency(PillMemory& memory, const tl::expected<void, std::string>& outcome);

// What the watchdog asks of the window system.
class PillStackPlatform {
 public:
  virtual ~PillStackPlatform() = default;
  // The class of the topmost window that covers the pill: visible, not always-on-top, not
  // hidden or on another desktop, overlapping it; none when nothing does or the stack cannot
  // be read. An unreadable class is empty.
  virtual std::optional<std::string> covering_window(WindowHandle pill) = 0;
  // Whether the pill can be transparent now (an alpha visual and a running compositor).
  virtual tl::expected<void, std::string> check_transparency(WindowHandle pill) = 0;
  // Puts the pill at the top of the stack without giving it the focus.
  virtual tl::expected<void, std::string> raise(WindowHandle pill) = 0;
};

class PillWatchdog {
 public:
  explicit PillWatchdog(PillStackPlatform& platform) : platform_(platform) {}
  // `pill` none: the window has no native handle (nothing happens). Any thread.
  void run(std::optional<WindowHandle> pill, PillEvent event);
  PillMemory memory();

 private:
  PillStackPlatform& platform_;
  RecoveringMutex<PillMemory> memory_{"pill window memory"};
};

}  // namespace duz::desktop
