#pragma once
// The delivery step of a session's commit: a focus probe started while the text is still being
// awaited, then the choice of where (and whether) the text may be typed, and the delivery job.
#include <cstdint>
#include <optional>
#include <string>

#include "core/services/desktop.hpp"
#include "framework/app.hpp"
#include "util/channel.hpp"

namespace duz::core {

// The program's own windows, in this order; an absent window matches nothing.
struct OwnWindows {
  std::optional<services::WindowHandle> dashboard;
  std::optional<services::WindowHandle> pill;
};

// The result of the delivery step.
struct DeliveryOutcome {
  enum class Kind { Delivered, Refused, Uncertain };
  Kind kind = Kind::Delivered;
  std::optional<services::DeliveryError> refusal;  // Refused
  std::string message;                             // Uncertain
};

struct DeliveryResult {
  DeliveryOutcome outcome;
  std::uint64_t probe_ms = 0;  // whole ms of a probe in series; 0 when none ran
};

// A running probe job; an empty receiver (or a dropped sender) counts as no report.
using ProbeJob = OneShotReceiver<services::ProbeReport>;

// Starts the probe job on the blocking pool and returns at once.
ProbeJob start_speculative_probe(const framework::AppHandle& app, const OwnWindows& own,
                                 const std::optional<services::TextTarget>& start_target);

// Keeps the speculative report or probes again, chooses the route and runs the delivery job.
// Blocking: run on a runtime worker.
DeliveryResult deliver_session_text(const framework::AppHandle& app, ProbeJob speculative, const OwnWindows& own,
                                    const std::optional<services::TextTarget>& start_target, const std::string& text);

}  // namespace duz::core
