/*
 * Each run asks the platform what covers the pill, lets decide_cover choose whether to raise it
 * and what to log, checks transparency through note_transparency, and raises last. Both functions
 * work only on the PillMemory they are given, which carries the raise count and the last outcomes
 * from one run to the next. PillWatchdog holds its lock just around those two calls, so platform
 * calls and log writes happen outside it.
 */
#include "desktop/pill_watchdog.hpp"

#include <fmt/format.h>

namespace duz::desktop {

namespace {

// Stops at 255 instead of wrapping. decide_cover takes raises == 0 as a newly covered pill, so a
// wrap would repeat the first warning and the quick raises.
std::uint8_t saturating_add(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

void write(const std::optional<LogLine>& line) {
  if (line) DUZ_LOG(line->level, kPillLogTarget, "{}", line->text);
}

}  // namespace

std::string_view debug_name(PillEvent event) { return event == PillEvent::Revealed ? "Revealed" : "Tick"; }

CoverDecision decide_cover(PillMemory& m, const std::optional<std::string>& covering, PillEvent event) {
  CoverDecision d;
  if (!covering) {
    if (m.escalated) d.message = LogLine{log::Level::Info, "pill is no longer covered"};
    m.escalated = false;
    m.raises = 0;
    m.ticks_since_raise = 0;
    d.raise = event == PillEvent::Revealed;
    return d;
  }
  m.ticks_since_raise = saturating_add(m.ticks_since_raise);
  // With ticks alone, runs 1 to 3 raise at once and bring raises to 3. Run 4 only logs the
  // escalation, and ticks_since_raise climbs from 1 until it reaches 30 on run 33, which raises
  // again and resets it. A reveal raises whatever the counters say.
  d.raise = event == PillEvent::Revealed || m.raises < kQuickRaises || m.ticks_since_raise >= kTicksBetweenSlowRaises;
  if (m.raises == 0) {
    d.message = LogLine{log::Level::Warn, fmt::format("pill is covered by a window of class {} (seen on {}); raising it",
                                                      *covering, debug_name(event))};
  } else if (m.raises >= kQuickRaises && !m.escalated) {
    d.message = LogLine{log::Level::Warn,
                        fmt::format("pill is still covered by a window of class {} after {} raises; raising it once a "
                                    "minute from now on",
                                    *covering, kQuickRaises)};
    m.escalated = true;
  } else if (d.raise && m.escalated) {
    d.message = LogLine{log::Level::Debug,
                        fmt::format("pill is still covered, now by a window of class {} (seen on {}); raising it again",
                                    *covering, debug_name(event))};
  }
  if (d.raise) {
    m.raises = saturating_add(m.raises);
    m.ticks_since_raise = 0;
  }
  return d;
}

std::optional<LogLine> note_transparency(PillMemory& m, const tl::expected<void, std::string>& outcome) {
  if (outcome) {
    bool was_refused = m.transparency == Transparency::Refused;
    m.transparency = Transparency::Applied;
    if (was_refused) return LogLine{log::Level::Info, "pill transparency re-applied after a refusal"};
    return std::nullopt;
  }
  // Only the first refusal in a row is logged; a first success is silent too.
  if (m.transparency == Transparency::Refused) return std::nullopt;
  m.transparency = Transparency::Refused;
  return LogLine{log::Level::Warn,
                 fmt::format("pill transparency refused ({}); the compositing manager may be restarting", outcome.error())};
}

void PillWatchdog::run(std::optional<WindowHandle> pill, PillEvent event) {
  if (!pill) return;
  auto covering = platform_.covering_window(*pill);
  CoverDecision decision;
  {
    auto memory = memory_.lock(kPillLogTarget, "");
    decision = decide_cover(*memory, covering, event);
  }
  write(decision.message);

  auto transparency = platform_.check_transparency(*pill);
  std::optional<LogLine> line;
  {
    auto memory = memory_.lock(kPillLogTarget, "");
    line = note_transparency(*memory, transparency);
  }
  write(line);

  // Tested after the transparency check, so that check also happens on runs that raise nothing.
  if (!decision.raise) return;
  if (auto raised = platform_.raise(*pill); !raised) {
    DUZ_WARN(kPillLogTarget, "pill could not be raised: {}", raised.error());
  }
}

PillMemory PillWatchdog::memory() { return *memory_.lock_quiet(); }

}  // namespace duz::desktop
