// Clipboard staging, restore and timed clear over the fake clipboard. The clock jumps to every
// deadline a job sleeps to, so the times the attempts happen at are exact; jobs are collected
// and run by the test in the order they were started.
#include <gtest/gtest.h>

#include <deque>

#include "desktop/clipboard.hpp"
#include "fake_desktop.hpp"
#include "util/log.hpp"

namespace duz::desktop {
namespace {

// A sleep on this clock returns at once and moves the time to its deadline. Elapsed time is
// therefore the exact sum of the pauses the stager asked for, and ninety seconds cost the test
// nothing.
class SteppingClock final : public Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Wall time stands still at its default value; the tests measure elapsed time with now() only.
  WallTime wall_now() const override { return WallTime{}; }
  void sleep_until(Instant deadline) override {
    std::lock_guard lock(mutex_);
    // Time never runs backwards: at 300 ms, a sleep until 140 ms leaves the clock at 300 ms.
    if (deadline > now_) now_ = deadline;
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 protected:
  Duration wait_slice(Instant) const override { return Millis(1); }

 private:
  mutable std::mutex mutex_;
  Instant now_{};
};

// The order of the members matters, since they are initialised from top to bottom: the board needs
// the clock, and the stager needs both of them and the queue. The stager's callback holds this, so
// a fixture must stay where it was built.
struct Fixture {
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::shared_ptr<fakes::FakeClipboard> board = std::make_shared<fakes::FakeClipboard>(clock);
  std::deque<std::function<void()>> jobs;
  // Jobs are only queued here, which lets a test change the clipboard between a staging and the
  // restore or clear that follows it.
  ClipboardStager stager{board, clock, [this](std::function<void()> job) { jobs.push_back(std::move(job)); }};
  // Runs the queued jobs (and those they start), oldest first.
  void run_jobs() {
    while (!jobs.empty()) {
      // The job leaves the queue before it runs, so a follow-up job it adds goes to the back and
      // the same loop picks it up.
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
  std::optional<std::string> text() { return board->state().text; }
};

TEST(ClipboardText, CrLfPairsCompareAsLf) {
  EXPECT_TRUE(clipboard_text_equals("a\nb", "a\r\nb"));
  EXPECT_TRUE(clipboard_text_equals("a\r\n", "a\n"));
  // Only a CR directly before an LF is dropped; a lone CR stays a different character, and letter
  // case counts too.
  EXPECT_FALSE(clipboard_text_equals("a\rb", "a\nb"));
  EXPECT_FALSE(clipboard_text_equals("a", "A"));
}

TEST(Staging, GivesUpAfterSixAttemptsAndSchedulesTheClear) {
  Fixture f;
  // The 6 makes six writes in a row fail, which uses up every attempt the stager has.
  f.board->set({"user text", false, false, 0, 6, 0});
  log::ScopedLogCapture logs(log::Filter::parse("trace"));
  auto staged = f.stager.stage("transcript");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "clipboard held by another program");
  // The pauses double from 20 to 160 ms and then stop growing: 20, 40, 80, 160 and 160 add up to
  // the times 20, 60, 140, 300 and 460.
  EXPECT_EQ(f.board->write_times(), (std::vector<Millis>{Millis(0), Millis(20), Millis(60), Millis(140), Millis(300),
                                                          Millis(460)}));
  // Attempts are numbered from 0, and the sixth failure is returned as the error instead of being
  // logged as busy, so the messages end at number 4.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(logs.contains(fmt::format("clipboard busy (attempt {}):", i)));
  EXPECT_FALSE(logs.contains("clipboard busy (attempt 5)"));
  EXPECT_EQ(f.jobs.size(), 1u) << "the timed clear";
}

TEST(Staging, SucceedsAfterTheSettlePauseAndMarksTheTranscriptSecret) {
  Fixture f;
  f.board->set_user_text("user text");
  auto t0 = f.clock->now();
  auto staged = f.stager.stage("transcript");
  ASSERT_TRUE(staged);
  // The write succeeds at the first try, so these 20 ms are the settle pause alone.
  EXPECT_EQ(f.clock->now() - t0, Millis(20));
  EXPECT_EQ(staged->previous, (PreviousClipboard{PreviousClipboard::Kind::Text, "user text", false}));
  EXPECT_EQ(staged->generation, 1u);
  // The read has to come first, because the write destroys the content that is to be given back.
  EXPECT_EQ(f.board->calls.all(), (std::vector<std::string>{"read", "write:transcript:hint"}));
}

TEST(Restore, GivesThePreviousTextBackOnlyWhileTheTranscriptIsStillThere) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> meanwhile;
    std::optional<std::string> after;
  };
  // The second case differs from the transcript only in CR LF line ends and still counts as ours,
  // while in the third the user's newer copy wins.
  std::vector<Case> cases = {
      {"untouched", [](Fixture&) {}, "user text"},
      {"line ends rewritten", [](Fixture& f) { f.board->set_user_text("line one\r\nline two"); }, "user text"},
      {"the user copied", [](Fixture& f) { f.board->set_user_text("copied"); }, "copied"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.board->set_user_text("user text");
    auto staged = f.stager.stage("line one\nline two");
    ASSERT_TRUE(staged);
    // The change happens before any job has run, so the restore is the first to see it.
    c.meanwhile(f);
    f.stager.schedule_restore(*staged, "line one\nline two");
    f.run_jobs();
    EXPECT_EQ(f.text(), c.after) << c.name;
    // The transcript was written with the secret hint; it must not stick to the user's ordinary
    // text.
    EXPECT_FALSE(f.board->state().secret_hint) << c.name;
  }
}

TEST(Restore, NothingToGiveBackClearsAfter90sIfTheTranscriptIsStillThere) {
  for (bool unreadable : {false, true}) {
    Fixture f;
    // A single failed read at staging is enough to make the previous content unreadable, as
    // staging does not try again.
    f.board->set({std::nullopt, false, false, unreadable ? 1 : 0, 0, 0});
    log::ScopedLogCapture logs;
    auto staged = f.stager.stage("transcript");
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->previous.kind, unreadable ? PreviousClipboard::Kind::Unreadable : PreviousClipboard::Kind::Empty);
    auto t0 = f.clock->now();
    f.stager.schedule_restore(*staged, "transcript");
    f.run_jobs();
    // The restore runs after 800 ms, finds nothing to give back and only then starts the ninety
    // seconds, so the clear comes 90,800 ms after scheduling.
    EXPECT_EQ(f.clock->now() - t0, Millis(800) + std::chrono::seconds(90));
    EXPECT_EQ(f.text(), std::nullopt);
    EXPECT_TRUE(logs.contains("Cleared lingering transcript from clipboard", log::Level::Info));
    EXPECT_EQ(logs.contains("clipboard: previous content was lost — it could not be read at staging"), unreadable);
    EXPECT_EQ(logs.contains("clipboard: previous content unreadable (owner did not answer); it cannot be restored"),
              unreadable);
  }
}

// A text above the cap: not read, not given back, said at debug level only; the transcript is
// cleared after 90 s. A huge text the user copies after the paste is left alone at once.
TEST(Restore, ATextAboveTheCapIsNotGivenBackAndOnlyDebugSaysSo) {
  Fixture f;
  auto s = f.board->state();
  s.too_large = true;
  f.board->set(s);
  log::ScopedLogCapture logs(log::Filter::parse("trace"));
  auto staged = f.stager.stage("transcript");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->previous.kind, PreviousClipboard::Kind::Unreadable);
  s = f.board->state();
  // The flag is taken off by hand so that the later look at the clipboard can read the transcript.
  s.too_large = false;
  f.board->set(s);
  f.stager.schedule_restore(*staged, "transcript");
  f.run_jobs();
  EXPECT_EQ(f.text(), std::nullopt) << "cleared after 90 s";
  // The second read is the look that confirms the transcript is still there; without it the clear
  // could wipe something the user copied.
  EXPECT_EQ(f.board->calls.all(), (std::vector<std::string>{"read", "write:transcript:hint", "read", "clear"}));
  EXPECT_TRUE(logs.contains("clipboard: previous text is larger than 16 MiB; it is not given back", log::Level::Debug));
  EXPECT_TRUE(logs.contains("clipboard: nothing given back (the previous text was larger than 16 MiB)", log::Level::Debug));
  // Greater levels are less severe here, so this demands that nothing was logged as a warning or
  // worse.
  for (const auto& r : logs.records()) EXPECT_GT(r.level, log::Level::Warn) << r.message;

  Fixture g;
  g.board->set_user_text("user text");
  auto second = g.stager.stage("transcript");
  ASSERT_TRUE(second);
  auto copied = g.board->state();
  // The text itself is still the transcript, so the flag alone has to stop the restore.
  copied.too_large = true;
  g.board->set(copied);
  g.board->calls.clear();
  g.stager.schedule_restore(*second, "transcript");
  g.run_jobs();
  EXPECT_EQ(g.board->calls.all(), (std::vector<std::string>{"read"})) << "one look, no retries, nothing written";
}

// Two deliveries 200 ms apart: the second staging finds the first transcript, which is ours,
// and gives back what the user had before the first one.
TEST(Restore, AStagingOverOurEarlierTranscriptInheritsItsPrevious) {
  Fixture f;
  f.board->set_user_text("user text");
  auto first = f.stager.stage("first");
  // The first restore is not due until 800 ms, so the second staging at about 220 ms finds the
  // first transcript still in place.
  f.clock->advance(Millis(200));
  auto second = f.stager.stage("second");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->previous.text, "user text");
  // Run first, this restore finds "second" instead of its own text and leaves it; the next one
  // then gives back "user text".
  f.stager.schedule_restore(*first, "first");
  f.stager.schedule_restore(*second, "second");
  f.run_jobs();
  EXPECT_EQ(f.text(), "user text");
  // A text the user copied that happens to equal a transcript is not ours: it is kept.
  f.board->set_user_text("second");
  auto third = f.stager.stage("third");
  EXPECT_EQ(third->previous.text, "second");
}

TEST(Restore, AFailedReadIsRetriedAndGivingUpSchedulesTheClear) {
  struct Case {
    int failures;
    std::optional<std::string> after;
  };
  // Three failures leave the restore attempts to spare, so the text comes back. Six use them all
  // up, and the timed clear removes the transcript instead.
  for (const auto& c : {Case{3, "user text"}, Case{6, std::nullopt}}) {
    Fixture f;
    f.board->set_user_text("user text");
    auto staged = f.stager.stage("transcript");
    ASSERT_TRUE(staged);
    // The failures are set only after staging, so the user's text has already been read and kept.
    auto s = f.board->state();
    s.read_failures = c.failures;
    f.board->set(s);
    f.stager.schedule_restore(*staged, "transcript");
    f.run_jobs();
    EXPECT_EQ(f.text(), c.after) << c.failures << " failed reads";
  }
}

TEST(Restore, APreviousSecretGoesBackAsOneAndIsClearedAfter90s) {
  Fixture f;
  f.board->set({"hunter2", true, false, 0, 0, 0});
  auto staged = f.stager.stage("transcript");
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->previous.secret_hint);
  f.stager.schedule_restore(*staged, "transcript");
  // Only the first job is run by hand, because run_jobs() would go straight on to the clear and
  // hide the state in between.
  auto restore = std::move(f.jobs.front());
  f.jobs.pop_front();
  restore();
  EXPECT_EQ(f.text(), "hunter2");
  EXPECT_TRUE(f.board->state().secret_hint);
  EXPECT_EQ(f.board->calls.all().back(), "write:hunter2:hint:stamped");
  f.run_jobs();
  EXPECT_EQ(f.text(), std::nullopt);
}

TEST(Restore, ALaterStagingMakesEarlierJobsHarmless) {
  Fixture f;
  f.board->set({std::nullopt, false, false, 0, 0, 0});
  auto first = f.stager.stage("same");
  f.stager.schedule_restore(*first, "same");
  // No restore is scheduled for this staging, so only the first one's jobs are left to run. The
  // texts are equal, so comparing them cannot protect the newer transcript; the generation has to.
  auto second = f.stager.stage("same");  // the same text again: only the newest may clear it
  ASSERT_TRUE(second);
  auto restore = std::move(f.jobs.front());
  f.jobs.pop_front();
  restore();  // schedules the first generation's clear
  f.run_jobs();
  EXPECT_EQ(f.text(), "same");
}

}  // namespace
}  // namespace duz::desktop
