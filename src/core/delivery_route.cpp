/*
 * Places a session's text in three steps: probe where it can go, pick a destination, run the
 * injection. The probe and the injection both go through spawn_job, which turns a thrown exception
 * into text on a one-shot channel, and join, which blocks for that answer. An early probe's report
 * is kept only if the foreground window is still the one it saw; otherwise a second probe runs.
 * Without a destination nothing is injected and the outcome is Refused.
 */
#include "core/delivery_route.hpp"

#include <exception>
#include <memory>

#include "core/dashboard.hpp"
#include "core/log_targets.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"
#include "core/text_target.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::core {

namespace {

using services::DeliveryError;
using services::InjectOutcome;
using services::ProbeReport;
using services::TextTarget;
using services::WindowHandle;

// Wait before a second probe; the path that keeps the early report doesn't pay it.
constexpr std::chrono::milliseconds kSeriesProbePause{30};

// Returns a shared pointer by value, so a job that captures it keeps the service alive until the
// job ends.
std::shared_ptr<services::DesktopService> desktop(const framework::AppHandle& app) {
  return app->state<services::Neighbours>()->desktop;
}

// The text of what a job threw.
std::string failure_text(std::exception_ptr failure) {
  // An exception_ptr can't be inspected directly, so it is rethrown to reach what(). The pointer
  // must not be null; spawn_job passes the exception it has just caught.
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs `job` on the blocking pool; its result, or the text of what it threw, arrives on the
// receiver. A job that never answers closes the channel.
template <typename T, typename Fn>
OneShotReceiver<tl::expected<T, std::string>> spawn_job(Fn job) {
  auto [tx, rx] = oneshot<tl::expected<T, std::string>>();
  // Held by shared pointer, so the closure stays copyable although it owns the sending end.
  auto sender = std::make_shared<OneShotSender<tl::expected<T, std::string>>>(std::move(tx));
  spawn_blocking([sender, job = std::move(job)]() mutable {
    // Starts as an error only to have a value; both paths below overwrite it.
    tl::expected<T, std::string> result = tl::unexpected(std::string());
    try {
      result = job();
    } catch (...) {
      result = tl::unexpected(failure_text(std::current_exception()));
    }
    (void)sender->send(std::move(result));
  });
  // A structured binding isn't moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

// Blocks until the job answers and folds a closed channel into the same error type as a thrown
// exception, so callers test one result. The answer is moved out: join a job once.
template <typename T>
tl::expected<T, std::string> join(OneShotReceiver<tl::expected<T, std::string>>& job) {
  auto received = job.recv();
  if (!received) return tl::unexpected(std::string("the job ended without an answer"));
  return std::move(*received);
}

// The windows and the start target are copied into the job because it can outlive this call and
// the caller's references.
ProbeJob start_probe(const framework::AppHandle& app, const OwnWindows& own, std::optional<TextTarget> start_target) {
  auto service = desktop(app);
  return spawn_job<ProbeReport>([service, own, start_target = std::move(start_target)] {
    return service->probe_target_blocking(own.pill, {own.dashboard}, {own.dashboard, own.pill}, start_target);
  });
}

// The result starts as Delivered, so a kind added to InjectOutcome needs its own case here or it
// would be reported as delivered.
DeliveryOutcome from_inject(InjectOutcome outcome) {
  DeliveryOutcome out;
  switch (outcome.kind) {
    case InjectOutcome::Kind::Delivered: out.kind = DeliveryOutcome::Kind::Delivered; break;
    case InjectOutcome::Kind::Refused: out.kind = DeliveryOutcome::Kind::Refused; break;
    case InjectOutcome::Kind::Uncertain: out.kind = DeliveryOutcome::Kind::Uncertain; break;
  }
  out.refusal = std::move(outcome.refusal);
  out.message = std::move(outcome.message);
  return out;
}

}  // namespace

// With dashboard 5 and no pill, window 5 matches, 7 doesn't, and an absent window gives false
// rather than matching the absent pill.
bool OwnWindows::contains(std::optional<WindowHandle> window) const {
  if (!window) return false;
  return (dashboard && *dashboard == *window) || (pill && *pill == *window);
}

OwnWindows own_windows(const framework::AppHandle& app) { return {dashboard_window_hwnd(app), main_window_hwnd(app)}; }

std::string_view delivery_name(Delivery route) {
  switch (route) {
    case Delivery::AtCaret: return "AtCaret";
    case Delivery::IntoForeground: return "IntoForeground";
    case Delivery::RefocusStartTarget: return "RefocusStartTarget";
    case Delivery::ShowTip: return "ShowTip";
  }
  // Reached only by a value outside the enumerators; it falls back to the route that types
  // nothing.
  return "ShowTip";
}

// The order of the tests is the priority. With own windows 5 and 6 and no focused target, a
// text-taking foreground 7 gives IntoForeground to 7; foreground 5 gives the start target if
// alive. A foreground that takes no text ends in ShowTip before the start target is looked at.
Route choose_route(const ProbeReport& report, const OwnWindows& own, const std::optional<TextTarget>& start_target) {
  namespace to = services::delivery_target;
  if (report.target) return {Delivery::AtCaret, to::Window{report.target->hwnd}};
  // A foreground that takes text is a window; a report that says otherwise has none to paste into.
  if (!report.foreground_accepts_text || !report.foreground) return {Delivery::ShowTip, std::nullopt};
  if (!own.contains(report.foreground)) return {Delivery::IntoForeground, to::Window{*report.foreground}};
  if (!report.start_target_alive) return {Delivery::ShowTip, std::nullopt};
  // Keeps the route's name for the log but has no destination, which the caller treats as a
  // refusal.
  if (!start_target) return {Delivery::RefocusStartTarget, std::nullopt};
  return {Delivery::RefocusStartTarget, to::StartTarget{*start_target}};
}

ProbeJob start_speculative_probe(const framework::AppHandle& app, const OwnWindows& own,
                                 const std::optional<TextTarget>& start_target) {
  return start_probe(app, own, start_target);
}

// Consumes the speculative job. Each failure on the way leaves the report or the destination
// empty, and both end in the same refusal below.
DeliveryResult deliver_session_text(const framework::AppHandle& app, ProbeJob speculative, const OwnWindows& own,
                                    const std::optional<TextTarget>& start_target, const std::string& text) {
  DeliveryResult result;
  auto service = desktop(app);

  std::optional<ProbeReport> report;
  const char* reprobe_reason = nullptr;
  if (auto first = join(speculative); !first) {
    reprobe_reason = "speculative probe unavailable";
  } else if (service->foreground_window() != first->foreground) {
    reprobe_reason = "foreground moved during transcription";
  } else {
    report = std::move(*first);
  }

  // A reason is set exactly when no report was kept.
  if (reprobe_reason) {
    DUZ_DEBUG(kLogTarget, "inject: {} — re-probing in series", reprobe_reason);
    auto clock = app->state<CoreClock>()->clock;
    clock->sleep_for(kSeriesProbePause);
    // Read after the pause, so a 30 ms pause and a 12 ms probe give probe_ms 12.
    const Instant t_probe = clock->now();
    auto series = start_probe(app, own, start_target);
    auto second = join(series);
    result.probe_ms = millis_between(t_probe, clock->now());
    if (second) {
      report = std::move(*second);
    } else {
      // There is no third attempt: the report stays empty and the text is refused.
      DUZ_WARN(kLogTarget, "inject: probe task panicked ({})", second.error());
    }
  }

  std::optional<services::DeliveryTarget> destination;
  if (report) {
    Route route = choose_route(*report, own, start_target);
    DUZ_DEBUG(kLogTarget, "inject route: {}", delivery_name(route.route));
    destination = std::move(route.destination);
  }

  if (!destination) {
    DUZ_DEBUG(kLogTarget, "inject: no safe destination — showing paste-last tip");
    result.outcome.kind = DeliveryOutcome::Kind::Refused;
    result.outcome.refusal = DeliveryError{DeliveryError::Kind::NoSafeDestination, {}};
    return result;
  }
  result.outcome = from_inject(run_delivery_job(app, text, std::move(*destination)));
  return result;
}

// Uncertain rather than Refused, because a job that failed midway can't tell whether some text was
// already typed. A closed channel gives "Injection task panicked: the job ended without an
// answer".
InjectOutcome map_injection_join_error(tl::expected<InjectOutcome, std::string> joined) {
  if (joined) return std::move(*joined);
  InjectOutcome uncertain;
  uncertain.kind = InjectOutcome::Kind::Uncertain;
  uncertain.message = "Injection task panicked: " + joined.error();
  DUZ_WARN(kInjectionLogTarget, "inject failed, outcome uncertain: {}", uncertain.message);
  return uncertain;
}

// Text and target are moved into the job, which owns them while it runs; the caller blocks until
// it ends.
InjectOutcome run_delivery_job(const framework::AppHandle& app, std::string text, services::DeliveryTarget target) {
  auto service = desktop(app);
  auto job = spawn_job<InjectOutcome>(
      [service, text = std::move(text), target = std::move(target)] { return service->inject_text(text, target); });
  return map_injection_join_error(join(job));
}

// Without a registered sound service nothing plays.
void play_delivery_confirmation(const framework::AppHandle& app) {
  if (auto sound = app->state<services::Neighbours>()->sound) sound->play_injection_notify();
}

}  // namespace duz::core
