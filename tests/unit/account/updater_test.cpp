/*
 * Drives the updater's checks and installs with a scripted backend, a fake host and a fake clock,
 * and compares the events, the shared state and the log. A check asks the backend for a release
 * and puts it into the host's updater state as an offer; an install takes that offer, downloads,
 * announces that it is ready, installs and restarts. The phase in that state lets one operation
 * run at a time. Tests of time-outs run the updater on a second thread, wait until it has reached
 * the backend or a sleep, and then move the clock.
 */
#include "account/updater.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fake_account_host.hpp"
#include "util/log.hpp"

namespace duz::account {
namespace {

using settings::UpdateChannel;
using testing::FakeAccountHost;
using namespace std::chrono_literals;

// A scripted backend: per channel, what a check answers (a version, nothing, or an error); a
// check may be held until released or cancelled; downloads deliver scripted chunks.
class FakeBackend final : public UpdaterBackend {
 public:
  // A default script is a check that finds nothing. If both version and error are set, the error
  // wins.
  struct CheckScript {
    std::optional<std::string> version;  // none: nothing new
    std::optional<std::string> error;
    bool hold = false;  // wait until released or cancelled
  };

  // Notes the channel and copies its script under the lock, then answers from the copy. A channel
  // without a script gets a default one from the map's operator[], so its check finds nothing.
  tl::expected<std::optional<Release>, std::string> check(const UpdaterConfig& config,
                                                          const WorkerStopFlag& cancel) override {
    CheckScript script;
    {
      std::unique_lock lock(mutex_);
      checks_.push_back(config.channel);
      script = scripts_[config.channel];
      // Wakes a test in wait_for_checks. The check is counted before any hold begins, so the test
      // can act while it is held.
      changed_.notify_all();
      if (script.hold) {
        // These ten seconds are real time and keep a broken test from hanging for good; the fake
        // clock has no part in them.
        changed_.wait_for(lock, 10s, [&] { return released_ || cancel.is_stopped(); });
        // One release frees one held check. Left set, the flag would let the next held check
        // straight through.
        released_ = false;
        if (cancel.is_stopped()) return tl::unexpected(std::string("request cancelled"));
        // Read again, because a test may have changed the script while the check was held.
        script = scripts_[config.channel];
        script.hold = false;
      }
    }
    if (script.error) return tl::unexpected(*script.error);
    if (!script.version) return std::optional<Release>{};
    return std::optional<Release>(Release{*script.version, "https://x/a", "sig", config});
  }

  // The modes are tried in a fixed order: a late chunk, the listed chunks, a hold, an error, and
  // last the bytes. A held or failing download therefore still delivers its listed chunks first.
  tl::expected<std::string, std::string> download(const Release&, const ChunkCallback& on_chunk,
                                                  const WorkerStopFlag& cancel) override {
    if (late_chunk) {
      // A worker stuck in a read that the cancel flag cannot end: its chunk comes after all.
      std::unique_lock lock(mutex_);
      download_started_ = true;
      changed_.notify_all();
      // This wait has no time limit and does not look at the cancel flag, so a test that sets
      // late_chunk must call deliver_late_chunk or the thread stays blocked.
      changed_.wait(lock, [&] { return late_released_; });
      // The callback runs without the mutex, so a slow callback does not block tests that query
      // the backend. The lock is taken again to report that it has returned.
      lock.unlock();
      on_chunk(*late_chunk, total);
      lock.lock();
      late_delivered_ = true;
      changed_.notify_all();
      return tl::unexpected(std::string("request cancelled"));
    }
    for (auto chunk : chunks) {
      if (cancel.is_stopped()) return tl::unexpected(std::string("request cancelled"));
      on_chunk(chunk, total);
    }
    if (hold_download) {
      {
        // Signalled once the listed chunks are through, so a test moves the clock while the
        // download is under way. The loop that follows notices a cancel within about 5 ms of real
        // time.
        std::lock_guard lock(mutex_);
        download_started_ = true;
        changed_.notify_all();
      }
      while (!cancel.is_stopped()) std::this_thread::sleep_for(5ms);
      return tl::unexpected(std::string("request cancelled"));
    }
    if (download_error) return tl::unexpected(*download_error);
    return std::string("bytes");
  }

  tl::expected<void, std::string> install(const Release&, const std::string&) override {
    // Counted before the scripted error is looked at, so failed installs count too.
    installs++;
    if (install_error) return tl::unexpected(*install_error);
    return {};
  }

  void script(UpdateChannel channel, CheckScript s) {
    std::lock_guard lock(mutex_);
    scripts_[channel] = std::move(s);
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_for_checks(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return checks_.size() >= n; });
  }
  bool wait_for_download() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return download_started_; });
  }
  // Lets a late chunk through and waits until the callback has returned.
  bool deliver_late_chunk() {
    std::unique_lock lock(mutex_);
    late_released_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, 10s, [&] { return late_delivered_; });
  }
  std::vector<UpdateChannel> checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }

  // Apart from the atomic counter these fields have no lock, so set them before the call that may
  // use them on another thread.
  std::vector<std::uint64_t> chunks;
  std::optional<std::uint64_t> total;
  bool hold_download = false;
  std::optional<std::uint64_t> late_chunk;  // delivered only when deliver_late_chunk() says so
  std::optional<std::string> download_error;
  std::optional<std::string> install_error;
  std::atomic<int> installs{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<UpdateChannel, CheckScript> scripts_;
  std::vector<UpdateChannel> checks_;
  bool released_ = false;
  bool download_started_ = false;
  bool late_released_ = false;
  bool late_delivered_ = false;
};

// A host that records its events in a log that outlives it, so that a test can end the host
// and still see what reached it.
class LoggingHost final : public AccountHost {
 public:
  explicit LoggingHost(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  std::shared_ptr<Clock> clock() override { return inner.clock(); }
  tl::expected<std::optional<std::string>, std::string> read_account_token() override {
    return inner.read_account_token();
  }
  tl::expected<std::shared_ptr<settings::KeyValueStore>, std::string> open_store(std::string_view name) override {
    return inner.open_store(name);
  }
  core::AuthGateState& gate() override { return inner.gate(); }
  void hide_pill() override { inner.hide_pill(); }
  // Name and payload become one line of text, so a comparison with the log also covers the order
  // of the payload's keys.
  void emit(std::string_view name, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    log_->push_back(std::string(name) + " " + payload.dump());
  }
  core::UpdaterState& updater_state() override { return inner.updater_state(); }
  settings::UpdateChannel update_channel() override { return inner.update_channel(); }
  void restart() override { inner.restart(); }

  // Answers everything but emit. Events go to the log and do not show up in this host's own list.
  FakeAccountHost inner;

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// The wall clock starts at 1,000,000 ms, which becomes the found_at of a release seen before the
// clock moves. The host gets the fake clock before any updater call, so time-outs follow the test
// and not real time.
struct Fixture {
  Fixture() {
    host.use_clock(clock);
    clock->set_wall(WallTime{} + 1'000'000ms);
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeAccountHost host;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  Updater updater{backend, "stable-key", "0.1.5-alpha"};

  // Returns a copy and holds the lock just for that expression, so a test can look at the state
  // while another thread works on it.
  core::UpdaterStateData state() { return *host.updater_state().lock_quiet(); }
  // Puts an offer in place as if a check had found it, writing both fields under one lock.
  // found_at is a free number that tests look for again in later events.
  void hold_offer(const std::string& version, std::uint64_t found_at) {
    auto s = host.updater_state().lock_quiet();
    s->found_at = found_at;
    s->offer = core::UpdateOffer{version, std::make_shared<Release>(Release{version, "u", "s", {}})};
  }
};

json::Json available(const std::string& version, std::uint64_t at) { return {{"version", version}, {"found_at", at}}; }

// Scripts list version, error and hold. A silent check that finds nothing speaks up just when it
// withdraws an offer, since the user may still see that offer; a silent failure goes to the log
// alone and leaves the offer standing. A check asked for by the user ends in an event in each of
// these rows.
TEST(UpdateChecks, OutcomesAsEventSequences) {
  struct Row {
    const char* name;
    FakeBackend::CheckScript script;
    bool user;
    bool offer_held;
    std::vector<std::string> events;
    bool offer_after;
  };
  const std::vector<Row> rows = {
      {"silent, nothing, no offer", {}, false, false, {}, false},
      {"silent, nothing, offer held", {}, false, true, {"updater:up-to-date"}, false},
      {"user, nothing", {}, true, false, {"updater:up-to-date"}, false},
      {"silent, update", {"0.1.6", {}, false}, false, false, {"updater:available"}, true},
      {"user, update", {"0.1.6", {}, false}, true, false, {"updater:available"}, true},
      {"silent, failure", {{}, "feed down", false}, false, true, {}, true},
      {"user, failure", {{}, "feed down", false}, true, false, {"updater:error"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.backend->script(UpdateChannel::Stable, row.script);
    if (row.offer_held) f.hold_offer("0.1.4", 7);
    log::ScopedLogCapture logs;
    f.updater.check_for_updates(f.host, row.user);
    EXPECT_EQ(f.host.event_names(), row.events);
    EXPECT_EQ(f.state().offer.has_value(), row.offer_after);
    EXPECT_EQ(f.state().phase, core::UpdaterPhase::Idle);
    if (row.script.error) {
      EXPECT_TRUE(logs.contains("update check failed: feed down", log::Level::Warn));
      if (row.user) {
        EXPECT_EQ(f.host.emitted()[0].payload, (json::Json{{"message", "feed down"}}));
      }
      if (row.offer_held) {
        EXPECT_EQ(f.state().found_at, 7u);  // a failure touches nothing
      }
    }
  }
}

// found_at tells when a version was first seen, not when it was last confirmed. The second check
// runs at 2,000,000 ms but repeats 1,000,000 for 0.1.6, and 0.1.7 then starts afresh at 3,000,000.
// The event is sent each time, even when nothing has changed.
TEST(UpdateChecks, SameVersionKeepsItsFirstSightingAndANewOneResetsIt) {
  Fixture f;
  f.backend->script(UpdateChannel::Stable, {"0.1.6", {}, false});
  f.updater.check_for_updates(f.host, false);
  f.clock->set_wall(WallTime{} + 2'000'000ms);
  f.updater.check_for_updates(f.host, false);
  f.backend->script(UpdateChannel::Stable, {"0.1.7", {}, false});
  f.clock->set_wall(WallTime{} + 3'000'000ms);
  f.updater.check_for_updates(f.host, false);
  auto e = f.host.emitted();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].payload, available("0.1.6", 1'000'000));
  EXPECT_EQ(e[1].payload, available("0.1.6", 1'000'000));
  EXPECT_EQ(e[2].payload, available("0.1.7", 3'000'000));
  EXPECT_EQ(f.state().offer->version, "0.1.7");
}

// Even a user's check is dropped without an event when another operation holds the phase. The
// phase must stay as it was, because it belongs to that other operation.
TEST(UpdateChecks, ABusyUpdaterAnswersNothing) {
  for (auto phase : {core::UpdaterPhase::Checking, core::UpdaterPhase::Installing}) {
    Fixture f;
    f.host.updater_state().lock_quiet()->phase = phase;
    f.updater.check_for_updates(f.host, true);
    EXPECT_TRUE(f.host.emitted().empty());
    EXPECT_TRUE(f.backend->checks().empty());
    EXPECT_EQ(f.state().phase, phase);
  }
}

// The backend holds its answer and is not released, so the time-out alone can end the check. At 29
// s the phase is still Checking, and one more second fails it.
TEST(UpdateChecks, ACheckOutlastingThirtySecondsFailsOnTheFakeClock) {
  for (bool user : {false, true}) {
    Fixture f;
    f.backend->script(UpdateChannel::Stable, {"0.1.6", {}, true});
    log::ScopedLogCapture logs;
    std::thread check([&] { f.updater.check_for_updates(f.host, user); });
    // Without this wait the clock could move before the check had started, and its 30 seconds
    // would then count from a later moment.
    ASSERT_TRUE(f.backend->wait_for_checks(1));
    f.clock->advance(29s);
    // A short real pause gives the other thread a chance to end too early, which the next line
    // would catch.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.state().phase, core::UpdaterPhase::Checking);
    f.clock->advance(1s);
    check.join();
    EXPECT_TRUE(logs.contains("update check failed: timed out after 30 s", log::Level::Warn));
    EXPECT_EQ(f.host.event_names(), user ? std::vector<std::string>{"updater:error"} : std::vector<std::string>{});
    EXPECT_EQ(f.state().phase, core::UpdaterPhase::Idle);
  }
}

// Six hours are 21,600 s. The clock is stopped one second short of each wait to show that no check
// has run yet, and the last second then sets one off.
TEST(UpdateChecks, TheLoopWaitsThirtySecondsThenSixHoursAfterEachCheckEnded) {
  Fixture f;
  std::thread loop([&] { f.updater.update_check_loop(f.host); });
  // The loop must be asleep before the clock moves; otherwise its sleep would begin after the
  // advance and the step would be lost on it.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f.backend->checks().empty());
  f.clock->advance(1s);
  ASSERT_TRUE(f.backend->wait_for_checks(1));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));  // the period's wait
  f.clock->advance(21599s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.backend->checks().size(), 1u);
  f.clock->advance(1s);
  ASSERT_TRUE(f.backend->wait_for_checks(2));
  // After the stop the loop is given time to reach a sleep, and a full period then ends that
  // sleep, so that join can return.
  f.updater.stop();
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(21600s);
  loop.join();
}

// The stable answer is thrown away once the channel has changed: 0.1.6 is not announced, and the
// same call asks again on nightly. One event, for the nightly version, reaches the host.
TEST(UpdateChecks, ASwitchDuringACheckStartsOverOnTheNewChannel) {
  Fixture f;
  f.backend->script(UpdateChannel::Stable, {"0.1.6", {}, true});
  f.backend->script(UpdateChannel::Nightly, {"0.1.6-nightly.1", {}, false});
  std::thread check([&] { f.updater.check_for_updates(f.host, false); });
  ASSERT_TRUE(f.backend->wait_for_checks(1));
  // Switched while the stable check is held, so the change is in place before its answer arrives.
  f.host.set_channel(UpdateChannel::Nightly);
  f.backend->release();
  check.join();
  EXPECT_EQ(f.backend->checks(), (std::vector<UpdateChannel>{UpdateChannel::Stable, UpdateChannel::Nightly}));
  ASSERT_EQ(f.host.emitted().size(), 1u);
  EXPECT_EQ(f.host.emitted()[0].payload["version"], "0.1.6-nightly.1");
}

TEST(UpdateChecks, ChannelChangeRows) {
  {
    SCOPED_TRACE("offer held: withdrawn, then a silent check of the new channel");
    Fixture f;
    f.hold_offer("0.1.6", 5);
    f.host.set_channel(UpdateChannel::Nightly);
    f.updater.channel_changed(f.host);
    f.updater.check_for_updates(f.host, false);  // the silent check the caller starts
    // One event from both calls together: with the offer gone, a silent check that finds nothing
    // adds no second one.
    EXPECT_EQ(f.host.event_names(), std::vector<std::string>{"updater:up-to-date"});
    EXPECT_FALSE(f.state().offer);
    EXPECT_FALSE(f.state().found_at);
    EXPECT_EQ(f.backend->checks(), std::vector<UpdateChannel>{UpdateChannel::Nightly});
  }
  {
    SCOPED_TRACE("no offer: no event, a silent check");
    Fixture f;
    f.updater.channel_changed(f.host);
    f.updater.check_for_updates(f.host, false);  // the silent check the caller starts
    EXPECT_TRUE(f.host.emitted().empty());
    EXPECT_EQ(f.backend->checks().size(), 1u);
  }
  {
    SCOPED_TRACE("installing: the state is left alone and the check returns at once");
    Fixture f;
    {
      auto s = f.host.updater_state().lock_quiet();
      s->phase = core::UpdaterPhase::Installing;
      // An install under way still needs this time, because a failed install announces the release
      // again with its found_at.
      s->found_at = 9;
    }
    f.updater.channel_changed(f.host);
    f.updater.check_for_updates(f.host, false);  // the silent check the caller starts
    EXPECT_TRUE(f.host.emitted().empty());
    EXPECT_EQ(f.state().found_at, 9u);
    EXPECT_TRUE(f.backend->checks().empty());
  }
}

// On success the phase stays Installing after the restart was asked for, so no new check or
// install can slip in before the program ends. The offer has been used up by then.
TEST(UpdateInstall, ProgressReadyAndRestart) {
  Fixture f;
  f.hold_offer("0.1.6", 5);
  f.backend->chunks = {3, 3, 3, 1};
  f.backend->total = 10;
  auto answer = f.updater.updater_install(f.host);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  std::vector<json::Json> progress;
  for (const auto& e : f.host.emitted()) {
    if (e.name == "updater:progress") progress.push_back(e.payload["percent"]);
  }
  // The leading null is sent before any size is known. After that the chunks add up against the
  // total of 10: 3, 6, 9 and 10 bytes give 30, 60, 90 and 100.
  EXPECT_EQ(progress, (std::vector<json::Json>{nullptr, 30, 60, 90, 100}));
  EXPECT_EQ(f.host.event_names().back(), "updater:ready");
  EXPECT_EQ(f.backend->installs.load(), 1);
  EXPECT_EQ(f.host.restarts.load(), 1);
  EXPECT_EQ(f.state().phase, core::UpdaterPhase::Installing);
  EXPECT_FALSE(f.state().offer);
}

// Progress is sent when the whole percent changes, not for each chunk. Of 1000 one-byte chunks the
// first 9 all give 0 percent and the tenth gives 1, so the values 0 to 100 make 101 events.
TEST(UpdateInstall, SmallChunksSendEachPercentOnceAndNoLengthSendsOnlyNull) {
  Fixture f;
  f.hold_offer("0.1.6", 5);
  f.backend->chunks = std::vector<std::uint64_t>(1000, 1);
  f.backend->total = 1000;
  f.updater.updater_install(f.host);
  auto names = f.host.event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "updater:progress"), 1 + 101);  // null, then 0..100

  Fixture g;
  g.hold_offer("0.1.6", 5);
  // The total stays unset here, so no percentage can be worked out and the first null is the sole
  // progress event.
  g.backend->chunks = {4, 4};
  g.updater.updater_install(g.host);
  EXPECT_EQ(g.host.event_names(), (std::vector<std::string>{"updater:progress", "updater:ready"}));
}

// A failed install reports the error and then announces the release again with its old found_at,
// so the user can retry. The ready event comes before the file is replaced, so a failure to
// replace it follows a ready that was already sent.
TEST(UpdateInstall, FailuresTakeTheFailurePath) {
  struct Row {
    const char* name;
    std::optional<std::string> download_error;
    std::optional<std::string> install_error;
    std::vector<std::string> events;
  };
  const std::vector<Row> rows = {
      {"signature", std::string("the update's signature does not verify: x"), std::nullopt,
       {"updater:progress", "updater:error", "updater:available"}},
      {"install after ready", std::nullopt, std::string("replacing the program file: No space left on device"),
       {"updater:progress", "updater:ready", "updater:error", "updater:available"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.hold_offer("0.1.6", 5);
    f.backend->download_error = row.download_error;
    f.backend->install_error = row.install_error;
    log::ScopedLogCapture logs;
    EXPECT_TRUE(f.updater.updater_install(f.host)->is_null());
    EXPECT_EQ(f.host.event_names(), row.events);
    const std::string why = row.download_error ? *row.download_error : *row.install_error;
    EXPECT_TRUE(logs.contains("update install failed: " + why, log::Level::Warn));
    auto e = f.host.emitted();
    // The error is the last event but one in both rows, whether or not a ready came before it.
    EXPECT_EQ(e[e.size() - 2].payload, (json::Json{{"message", why}}));
    EXPECT_EQ(e.back().payload, available("0.1.6", 5));
    EXPECT_EQ(f.state().phase, core::UpdaterPhase::Idle);
    // The event names the version again but the state holds no offer, so the next install call
    // starts with a check.
    EXPECT_FALSE(f.state().offer);  // not put back
    EXPECT_EQ(f.host.restarts.load(), 0);
  }
}

// The download has its own limit of 900 s, against 30 s for a check. The time-out ends the command
// the same way as a download error, with the error first and the release announced again after it.
TEST(UpdateInstall, ADownloadOutlastingNineHundredSecondsFailsOnTheFakeClock) {
  Fixture f;
  f.hold_offer("0.1.6", 5);
  f.backend->hold_download = true;
  std::thread install([&] { f.updater.updater_install(f.host); });
  // Waits for the held download, so the 899 s are spent inside it and not before it.
  ASSERT_TRUE(f.backend->wait_for_download());
  f.clock->advance(899s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.state().phase, core::UpdaterPhase::Installing);
  f.clock->advance(1s);
  install.join();
  auto e = f.host.emitted();
  ASSERT_EQ(f.host.event_names(), (std::vector<std::string>{"updater:progress", "updater:error", "updater:available"}));
  EXPECT_EQ(e[1].payload, (json::Json{{"message", "timed out after 900 s"}}));
  EXPECT_EQ(f.state().phase, core::UpdaterPhase::Idle);
}

// The time-out ends the command while the worker is still stuck in the download, so the worker
// outlives both the command and its host. The callback must then leave the host alone. Host and
// log are separate objects here so that the host can be destroyed first and the log read
// afterwards.
TEST(UpdateInstall, AChunkArrivingAfterTheTimeOutReachesNoHost) {
  auto clock = std::make_shared<FakeClock>();
  auto backend = std::make_shared<FakeBackend>();
  backend->late_chunk = 5;
  backend->total = 10;
  Updater updater{backend, "stable-key", "0.1.5-alpha"};
  auto log = std::make_shared<std::vector<std::string>>();
  auto host = std::make_unique<LoggingHost>(log);
  host->inner.use_clock(clock);
  {
    auto s = host->updater_state().lock_quiet();
    s->found_at = 5;
    s->offer = core::UpdateOffer{"0.1.6", std::make_shared<Release>(Release{"0.1.6", "u", "s", {}})};
  }
  std::thread install([&] { updater.updater_install(*host); });
  ASSERT_TRUE(backend->wait_for_download());
  clock->advance(900s);
  // The command returns although the worker is still blocked: an install that times out does not
  // wait for its worker.
  install.join();
  const std::vector<std::string> answered = {R"(updater:progress {"percent":null})",
                                             R"(updater:error {"message":"timed out after 900 s"})",
                                             R"(updater:available {"version":"0.1.6","found_at":5})"};
  EXPECT_EQ(*log, answered);

  // The command has answered and its host is gone when the worker's chunk comes.
  host.reset();
  // This returns after the callback has finished, so anything it emitted would already be in the
  // log. If the wait fails, the chunk was not delivered and the comparison would prove nothing.
  ASSERT_TRUE(backend->deliver_late_chunk());
  EXPECT_EQ(*log, answered) << "nothing is emitted after the command ended";
}

// The first call finds no offer and turns into a user's check, which stores the offer without
// installing it. The second call takes that offer, so the user sees the version before it is
// installed.
TEST(UpdateInstall, WithoutAnOfferAUserCheckRunsAndTheNextCallInstalls) {
  Fixture f;
  f.backend->script(UpdateChannel::Stable, {"0.1.6", {}, false});
  f.updater.updater_install(f.host);
  EXPECT_EQ(f.host.event_names(), std::vector<std::string>{"updater:available"});
  EXPECT_EQ(f.backend->installs.load(), 0);
  f.updater.updater_install(f.host);
  EXPECT_EQ(f.backend->installs.load(), 1);
}

// A busy updater is not an error for the caller: the command answers null, sends no event and
// leaves the offer for a later call.
TEST(UpdateInstall, ABusyUpdaterCompletesWithNull) {
  Fixture f;
  f.hold_offer("0.1.6", 5);
  f.host.updater_state().lock_quiet()->phase = core::UpdaterPhase::Checking;
  EXPECT_TRUE(f.updater.updater_install(f.host)->is_null());
  EXPECT_TRUE(f.host.emitted().empty());
  EXPECT_TRUE(f.state().offer);
}

}  // namespace
}  // namespace duz::account
