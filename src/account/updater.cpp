/*
 * Finds, offers and installs updates, and tells the pages about it through events. The phase in
 * the host's UpdaterState works as a claim: a check or an installation moves it away from Idle
 * under the lock, does its slow work unlocked, and a check or a failed installation sets it back.
 * A check leaves its release there as the offer; updater_install takes that offer out, downloads
 * it and installs it. Checks and downloads run on a worker with a time limit, so what they capture
 * must be able to outlive the call. The state lock is released before an event is emitted.
 */
#include "account/updater.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/log.hpp"

namespace duz::account {

using json::Json;

namespace {

constexpr std::string_view kUpToDate = "updater:up-to-date";
constexpr std::string_view kAvailable = "updater:available";
constexpr std::string_view kError = "updater:error";
constexpr std::string_view kProgress = "updater:progress";
constexpr std::string_view kReady = "updater:ready";

// Whole seconds, rounded down: a bound of 1500 ms reads "timed out after 1 s".
std::string timed_out(Duration bound) {
  return fmt::format("timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

Json available(const std::string& version, std::uint64_t found_at) {
  return Json{{"version", version}, {"found_at", found_at}};
}

// The cast is unchecked, so whatever fills an offer must store a Release in update, as
// check_for_updates does.
std::shared_ptr<Release> release_of(const core::UpdateOffer& offer) { return std::static_pointer_cast<Release>(offer.update); }

}  // namespace

// error is filled only for Failure and release only for Update; Nothing carries neither.
struct Updater::Outcome {
  enum class Kind { Failure, Nothing, Update } kind = Kind::Failure;
  std::string error;
  std::shared_ptr<Release> release;
};

Updater::Updater(std::shared_ptr<UpdaterBackend> backend, std::string stable_key, std::string running_version,
                 UpdaterTimings timings)
    : backend_(std::move(backend)),
      stable_key_(std::move(stable_key)),
      running_version_(std::move(running_version)),
      timings_(timings) {}

Updater::~Updater() { stop(); }

void Updater::stop() {
  *stopped_.lock(kUpdaterLogTarget, "stop") = true;
}

bool Updater::wait_or_stop(Clock& clock, Duration d) {
  // A plain sleep on the clock (a fake clock counts it as a sleeper); stop() is seen when it
  // ends. Nothing stops the program's loop before exit.
  clock.sleep_for(d);
  // The lock is taken only after the sleep, so stop() never has to wait for it. False tells the
  // loop to end.
  return !*stopped_.lock(kUpdaterLogTarget, "wait");
}

Updater::Outcome Updater::check_once(AccountHost& host, settings::UpdateChannel channel) {
  auto config = build_updater(channel, stable_key_, running_version_);
  if (!config) return {Outcome::Kind::Failure, config.error(), nullptr};
  // The worker may still run after a time-out, so it gets its own reference to the backend and a
  // copy of the configuration, and nothing of this object or the host.
  auto backend = backend_;
  using CheckResult = tl::expected<std::optional<Release>, std::string>;
  auto result = run_bounded<CheckResult>(*host.clock(), timings_.check_timeout,
                                         [backend, cfg = *config](const WorkerStopFlag& cancel) {
                                           return backend->check(cfg, cancel);
                                         });
  // The result is unwrapped layer by layer: no outer value means time-out, an error is the
  // backend's text, an empty inner optional means nothing new, and only then is there a release.
  if (!result) return {Outcome::Kind::Failure, timed_out(timings_.check_timeout), nullptr};
  if (!*result) return {Outcome::Kind::Failure, result->error(), nullptr};
  if (!**result) return {Outcome::Kind::Nothing, {}, nullptr};
  return {Outcome::Kind::Update, {}, std::make_shared<Release>(std::move(***result))};
}

void Updater::check_for_updates(AccountHost& host, bool user_initiated) {
  auto& state = host.updater_state();
  {
    auto s = state.lock(kUpdaterLogTarget, "begin check");
    // A call during another check or an installation ends here without an event, even when the
    // user asked for it.
    if (s->phase != core::UpdaterPhase::Idle) return;
    s->phase = core::UpdaterPhase::Checking;
  }
  settings::UpdateChannel channel = host.update_channel();
  Outcome outcome;
  for (;;) {
    outcome = check_once(host, channel);
    // The phase stays Checking through the repeats, so a check started for the channel change
    // returns at once and this loop does its work.
    settings::UpdateChannel now = host.update_channel();
    if (now == channel) break;
    channel = now;  // the channel changed meanwhile: only the new channel's answer counts
  }

  if (outcome.kind == Outcome::Kind::Failure) {
    // The offer and its found_at are left alone, so a release found earlier can still be installed
    // after a failed check.
    state.lock(kUpdaterLogTarget, "end check")->phase = core::UpdaterPhase::Idle;
    DUZ_WARN(kUpdaterLogTarget, "update check failed: {}", outcome.error);
    if (user_initiated) host.emit(kError, Json{{"message", outcome.error}});
    return;
  }
  if (outcome.kind == Outcome::Kind::Nothing) {
    bool dropped;
    // The old release is moved out under the lock and let go after it, so that its destructor
    // cannot run while the state is locked.
    std::shared_ptr<void> old;
    {
      auto s = state.lock(kUpdaterLogTarget, "end check");
      s->phase = core::UpdaterPhase::Idle;
      dropped = s->offer.has_value();
      if (s->offer) old = std::move(s->offer->update);
      s->found_at.reset();
      s->offer.reset();
    }
    old.reset();
    // A silent check speaks up only when it took back an offer the pages may still show.
    if (user_initiated || dropped) host.emit(kUpToDate, Json(nullptr));
    return;
  }
  const std::uint64_t now = unix_millis(host.clock()->wall_now());
  std::uint64_t found_at;
  std::string version = outcome.release->version;
  std::shared_ptr<void> old;
  {
    auto s = state.lock(kUpdaterLogTarget, "end check");
    s->phase = core::UpdaterPhase::Idle;
    // The same version keeps its first time: found at 1000 and again at 5000, it stays at 1000,
    // while another version gets 5000. The offer itself is replaced either way, so its address and
    // signature are the latest.
    if (!(s->offer && s->offer->version == version && s->found_at)) s->found_at = now;
    found_at = *s->found_at;
    if (s->offer) old = std::move(s->offer->update);
    s->offer = core::UpdateOffer{version, outcome.release};
  }
  old.reset();
  host.emit(kAvailable, available(version, found_at));
}

void Updater::update_check_loop(AccountHost& host) {
  auto clock = host.clock();
  // A stop during a wait ends the loop without another check; a check already under way is
  // finished first.
  if (!wait_or_stop(*clock, timings_.first_wait)) return;
  for (;;) {
    check_for_updates(host, false);
    if (!wait_or_stop(*clock, timings_.period)) return;
  }
}

void Updater::channel_changed(AccountHost& host) {
  bool withdrawn = false;
  std::shared_ptr<void> old;
  {
    auto s = host.updater_state().lock(kUpdaterLogTarget, "channel changed");
    // A running installation has already taken its offer out, and install_failed needs found_at to
    // announce the release again, so both stay untouched.
    if (s->phase != core::UpdaterPhase::Installing) {
      s->found_at.reset();
      if (s->offer) {
        withdrawn = true;
        old = std::move(s->offer->update);
        s->offer.reset();
      }
    }
  }
  old.reset();
  if (withdrawn) host.emit(kUpToDate, Json(nullptr));
}

// Ends a failed installation. The offer is announced again but not put back in the state, so the
// next updater_install finds none and starts with a user-initiated check.
void Updater::install_failed(AccountHost& host, const std::string& version, const std::string& why) {
  std::uint64_t found_at;
  {
    auto s = host.updater_state().lock(kUpdaterLogTarget, "install failed");
    s->phase = core::UpdaterPhase::Idle;
    // updater_install clears only the offer, so the time of the original find is normally still
    // here; the present time stands in when it is not.
    found_at = s->found_at.value_or(unix_millis(host.clock()->wall_now()));
  }
  DUZ_WARN(kUpdaterLogTarget, "update install failed: {}", why);
  host.emit(kError, Json{{"message", why}});
  host.emit(kAvailable, available(version, found_at));
}

tl::expected<Json, std::string> Updater::updater_install(AccountHost& host) {
  std::string version;
  std::shared_ptr<Release> release;
  {
    auto s = host.updater_state().lock(kUpdaterLogTarget, "begin install");
    if (s->phase != core::UpdaterPhase::Idle) return Json(nullptr);
    if (s->offer) {
      version = s->offer->version;
      release = release_of(*s->offer);
      // Taking the offer and claiming the phase under one lock keeps two calls from installing the
      // same release: the second sees Installing and answers null.
      s->offer.reset();
      s->phase = core::UpdaterPhase::Installing;
    }
  }
  // Without an offer the command becomes a check. It announces what it finds but installs nothing;
  // that takes another call.
  if (!release) {
    check_for_updates(host, true);
    return Json(nullptr);
  }
  // A null percent means the amount is unknown. It stays the only progress event when the response
  // announces no size.
  host.emit(kProgress, Json{{"percent", nullptr}});

  // The progress callback runs inside the download, one chunk after another, on a worker that
  // may outlive this call (past the time-out it is only asked to stop). The sink it holds
  // therefore owns its state, and reaches the host only until the command closes it: a chunk
  // that comes later is dropped, and closing waits for an emit in flight.
  struct ProgressSink {
    AccountHost* host = nullptr;  // none once closed
    std::uint64_t received = 0;
    std::optional<std::uint64_t> last;
  };
  auto progress = std::make_shared<RecoveringMutex<ProgressSink>>("update progress", ProgressSink{&host, 0, {}});
  ChunkCallback on_chunk = [progress](std::uint64_t length, std::optional<std::uint64_t> total) {
    auto sink = progress->lock(kUpdaterLogTarget, "chunk");
    if (sink->host == nullptr) return;
    sink->received += length;
    if (!total || *total == 0) return;
    // Multiplying first keeps the precision: 512 of 2048 bytes gives 51200 / 2048 = 25. A product
    // that would overflow is capped instead of wrapping, and bytes beyond the announced total stay
    // at 100.
    std::uint64_t scaled = sink->received > UINT64_MAX / 100 ? UINT64_MAX : sink->received * 100;
    std::uint64_t percent = std::min<std::uint64_t>(scaled / *total, 100);
    // Many chunks fall within one percent, so an event goes out only when the number changes.
    if (sink->last == percent) return;
    sink->last = percent;
    sink->host->emit(kProgress, Json{{"percent", percent}});
  };
  auto close_progress = [progress] { progress->lock(kUpdaterLogTarget, "close progress")->host = nullptr; };
  auto backend = backend_;
  using Download = tl::expected<std::string, std::string>;
  auto bytes = run_bounded<Download>(*host.clock(), timings_.download_timeout,
                                     [backend, release, on_chunk](const WorkerStopFlag& cancel) {
                                       return backend->download(*release, on_chunk, cancel);
                                     });
  // Closed before the result is looked at, so that no late percentage can follow the error or
  // ready event.
  close_progress();
  if (!bytes) {
    install_failed(host, version, timed_out(timings_.download_timeout));
    return Json(nullptr);
  }
  if (!*bytes) {
    install_failed(host, version, bytes->error());
    return Json(nullptr);
  }
  // Sent before the program file is replaced, since the restart follows a successful install
  // directly. If the install fails, the error and the offer come after it.
  host.emit(kReady, Json(nullptr));
  if (auto installed = backend_->install(*release, **bytes); !installed) {
    install_failed(host, version, installed.error());
    return Json(nullptr);
  }
  DUZ_INFO(kUpdaterLogTarget, "update {} installed: restarting", version);
  // The phase is left at Installing, so no check or second installation can begin before the
  // restart takes effect.
  host.restart();
  return Json(nullptr);
}

}  // namespace duz::account
