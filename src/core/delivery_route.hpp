#pragma once
// The delivery step of a session's commit: a focus probe started while the text is still being
// awaited, then the choice of where (and whether) the text may be typed, and the delivery job.
// The probe and delivery jobs run on the blocking pool; no lock is held across them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/services/desktop.hpp"
#include "framework/app.hpp"
#include "util/channel.hpp"

namespace duz::core {

// The program's own windows, in this order; an absent window matches nothing.
struct OwnWindows {
  std::optional<services::WindowHandle> dashboard;
  std::optional<services::WindowHandle> pill;
  bool contains(std::optional<services::WindowHandle> window) const;
};

// The dashboard and the pill as they are now (the list stop and commit builds).
OwnWindows own_windows(const framework::AppHandle& app);

// The route chosen for a session's text; the names appear in the log.
enum class Delivery { AtCaret, IntoForeground, RefocusStartTarget, ShowTip };
std::string_view delivery_name(Delivery route);

struct Route {
  Delivery route = Delivery::ShowTip;
  std::optional<services::DeliveryTarget> destination;  // none: nothing is typed
};

// The route for one probe report: the focused control, else a foreground window that takes
// text and is not ours, else (our window in front) the session's start target when it is
// still alive, else the paste-last tip.
Route choose_route(const services::ProbeReport& report, const OwnWindows& own,
                   const std::optional<services::TextTarget>& start_target);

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

// A running probe job: its report, or the text of the job's failure. A dropped sender counts
// as a failed job.
using ProbeJob = OneShotReceiver<tl::expected<services::ProbeReport, std::string>>;

// Starts the probe job on the blocking pool and returns at once.
ProbeJob start_speculative_probe(const framework::AppHandle& app, const OwnWindows& own,
                                 const std::optional<services::TextTarget>& start_target);

// Keeps the speculative report or probes again, chooses the route and runs the delivery job.
// Blocking: run on a runtime worker.
DeliveryResult deliver_session_text(const framework::AppHandle& app, ProbeJob speculative, const OwnWindows& own,
                                    const std::optional<services::TextTarget>& start_target, const std::string& text);

// The delivery job's own result, or for a job that failed (threw, or ended without an
// answer) an uncertain outcome "Injection task panicked: {}", logged as a warning.
services::InjectOutcome map_injection_join_error(tl::expected<services::InjectOutcome, std::string> joined);

// Runs `inject_text` on the blocking pool, waits for it and maps its end as above.
services::InjectOutcome run_delivery_job(const framework::AppHandle& app, std::string text,
                                         services::DeliveryTarget target);

// Starts the confirmation sound of a delivered text and returns at once; a failure to play is
// logged by the sound service. Stop and commit calls it only for a Delivered outcome.
void play_delivery_confirmation(const framework::AppHandle& app);

}  // namespace duz::core
