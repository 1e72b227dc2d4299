// The utterance task and the commit through the commands: stitching across a failed utterance,
// the quota, the confidence rule, racing and stale stops, many sessions in a row, the history
// row and the metrics, and the faults of a signed-out session and an unreadable configuration.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/session/session_tasks.hpp"
#include "session_fixture.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::core::testing {
namespace {

using namespace std::chrono_literals;
using services::SegmentConfidence;
using services::TranscribeError;

// Runs whole dictation sessions through the commands, on fakes: the audio side hands in
// utterances, the transcriber answers them from a script in order, and the tests compare the text
// a stop returns with the events, history rows and metrics. A stop returns only when the commit is
// over, so tests that need something to happen meanwhile run it on another thread and, where
// needed, hold an answer back with a promise. Durations come from the fake clock, which stands
// still unless a test moves it.
std::future<Answer> stop_async(SessionFixture& f) {
  return std::async(std::launch::async, [&f] { return f.stop(); });
}

// An empty list must be kept rather than discarded, although "every segment is unsure" holds
// trivially for it, so the function needs a case for it.
TEST(UtteranceTask, NoConfidentSpeechNeedsEverySegmentUnsure) {
  struct Case {
    std::vector<SegmentConfidence> segments;
    bool discarded;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A segment is unsure when its first value is above 0.6 and its second below -1.0, or when its
  // third passes a limit that 2.4 does not pass and 2.5 does. So {0.9, -2.0, NaN} is unsure by the
  // first pair alone, while {NaN, -2.0, 1.0} meets neither condition.
  const std::vector<Case> cases = {
      {{}, false},                                      // the managed route answers none
      {{{0.9f, -1.5f, 1.2f}, {0.1f, -0.3f, 1.2f}}, false},  // one confident segment is enough
      {{{0.9f, -1.5f, 1.2f}, {0.7f, -1.1f, 1.0f}}, true},
      {{{0.6f, -2.0f, 1.0f}}, false},                   // strictly above 0.6
      {{{0.6f, -2.0f, 2.5f}}, true},                    // compression alone
      {{{0.9f, -1.0f, 1.0f}}, false},                   // strictly below -1.0
      {{{0.1f, -0.1f, 2.4f}}, false},
      {{{nan, -2.0f, 1.0f}}, false},                    // a NaN compares false
      {{{0.9f, -2.0f, nan}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The cases have no names, so the index is what identifies a failing one.
    SCOPED_TRACE(i);
    EXPECT_EQ(session::no_confident_speech(cases[i].segments), cases[i].discarded);
  }
}

TEST(UtteranceTask, AFailedUtteranceIsReportedAndTheOthersAreStitched) {
  SessionFixture f;
  // The answers overlap on "two", which the stitching keeps once. The failure between them must
  // neither end the session nor leave a gap in the text.
  f.transcriber().script = {said("one two"), tl::unexpected(TranscribeError::with_message("Não foi possível.")),
                            said("two three")};
  ASSERT_TRUE(f.start("start_auto_dictation"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.audio().send_utterance(utterance(24000)));
  // Two finals for three utterances, as the failed one sends an error instead.
  ASSERT_TRUE(f.wait_event("transcription:final", 2));
  EXPECT_EQ(f.count_of("error"), 1u);
  EXPECT_EQ(f.last_payload("error"), R"("Não foi possível.")");
  EXPECT_EQ(f.last_payload("transcription:final"), R"("one two three")");
  // Only the start of the payload is compared. 24000 samples are reported as 1500 ms, which is 16
  // samples per millisecond.
  EXPECT_EQ(f.last_payload("metrics:transcription").rfind(R"({"audio_ms":1500,"sample_count":24000,)", 0), 0u);
  const auto text = f.stop();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, Json("one two three"));
  // One history row for the session, not one for each utterance.
  ASSERT_EQ(f.fakes.settings->inserted().size(), 1u);
  EXPECT_EQ(f.fakes.settings->inserted()[0].text, "one two three");
}

TEST(UtteranceTask, TheLimitReachedEndsTheTranscriptionsOfTheSession) {
  SessionFixture f;
  f.transcriber().script = {said("first"), tl::unexpected(TranscribeError::limit_reached({100, 100, 0, "2030-01-06T00:00:00Z"})),
                            said("never")};
  ASSERT_TRUE(f.start());
  // The third may find the channel already closed by the limit: either way it is never sent.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.audio().send_utterance(utterance()));
  (void)f.audio().send_utterance(utterance());
  ASSERT_TRUE(f.wait_event("dictation:limit-reached"));
  EXPECT_EQ(f.last_payload("dictation:limit-reached"),
            R"({"used":100,"limit":100,"remaining":0,"resetsAt":"2030-01-06T00:00:00Z"})");
  // Reaching the limit does not spoil the session: the stop still succeeds with the text gathered
  // before it.
  const auto text = f.stop();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Json("first"));
  // Counts what reached the transcriber: the first utterance and the one that met the limit, but
  // not the third.
  EXPECT_EQ(f.transcriber().sample_counts().size(), 2u);
  // The limit has its own event and is not reported as an error too.
  EXPECT_EQ(f.count_of("error"), 0u);
}

TEST(StopAndCommit, TwoStopsAtOnceCommitOnce) {
  SessionFixture f;
  // Handed in only when the audio is stopped, so the text depends on the stop that claims the
  // session.
  f.audio().utterances_at_stop = {utterance()};
  f.transcriber().script = {said("hello")};
  ASSERT_TRUE(f.start());
  log::ScopedLogCapture logs;
  auto a = stop_async(f);
  auto b = stop_async(f);
  const Answer first = a.get();
  const Answer second = b.get();
  // The stop that loses the claim also succeeds, with an empty text instead of an error.
  ASSERT_TRUE(first && second);
  std::vector<Json> texts{*first, *second};
  // Either thread may win, so the two answers are put in a fixed order before they are compared.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<Json>{Json(""), Json("hello")}));
  EXPECT_EQ(f.audio().stops(), 1u);
  EXPECT_EQ(f.count_of("recording:state"), 2u);  // true at the start, false once
  EXPECT_EQ(f.count_of("metrics:dictation"), 1u);
  EXPECT_EQ(f.fakes.settings->inserted().size(), 1u);
  EXPECT_TRUE(logs.contains("stop ignored: another caller already claimed this session", log::Level::Debug));
}

TEST(StopAndCommit, AnEarlierSessionsLateWorkStaysOutOfTheNewerSession) {
  SessionFixture f;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.audio().utterances_at_stop = {utterance()};
  f.transcriber().script = {said("first"), said("second")};
  // The first session's last transcription is still running when the second session starts.
  f.transcriber().before_answer = [released](std::size_t index) {
    // Holds only the first answer. The index goes on counting across sessions, so the second
    // session's answer passes.
    if (index == 0) released.wait();
  };
  ASSERT_TRUE(f.start());
  // Read while the first session is current; the second start replaces it in the state.
  const std::uint64_t first_generation = f.state().lock_quiet()->session_generation;
  auto first_stop = stop_async(f);
  ASSERT_TRUE(f.audio().wait_for_stops(1));
  // The partial event comes although the answer is held, so it proves that the first session's
  // transcription is under way before the second session starts.
  ASSERT_TRUE(f.wait_event("transcription:partial"));

  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.audio().wait_for_starts(2));
  // A stop meant for the first session (its watcher's, say) claims nothing of the second.
  const auto stale = session::stop_and_commit_generation(f.app, first_generation);
  ASSERT_TRUE(stale);
  // A stale generation is answered with success and an empty text, and the newer session goes on
  // recording.
  EXPECT_EQ(*stale, "");
  EXPECT_TRUE(f.state().lock_quiet()->is_recording);

  release.set_value();
  const Answer first = first_stop.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Json("first"));
  {
    auto state = f.state().lock_quiet();
    EXPECT_TRUE(state->done_rx.has_value());  // the second session's receiver is still there
    // The first session has committed "first" by now. Had its late answer been written to the
    // shared state, it would show here and later be mixed into the second text.
    EXPECT_EQ(state->transcript, "");
    EXPECT_FALSE(state->utterance_captured);
  }
  const Answer second = f.stop();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Json("second"));
  const auto rows = f.fakes.settings->inserted();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "first");
  EXPECT_EQ(rows[1].text, "second");
}

TEST(StopAndCommit, FiftySessionsInARowLeaveNothingRunning) {
  SessionFixture f;
  f.audio().utterances_at_stop = {utterance()};
  f.transcriber().script = {said("word")};
  // A baseline rather than zero, because workers may be busy with tasks that do not belong to
  // these sessions.
  const std::size_t busy_before = task_pool().workers() - task_pool().idle_workers();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(f.call("start_recording", "main"));
    ASSERT_TRUE(f.call("stop_recording", "main"));
  }
  EXPECT_FALSE(f.state().lock_quiet()->is_recording);
  EXPECT_EQ(f.fakes.settings->inserted().size(), 50u);
  EXPECT_EQ(f.count_of("metrics:dictation"), 50u);
  // Every session task has ended: no more workers are busy than before the sessions.
  auto busy = [] { return task_pool().workers() - task_pool().idle_workers(); };
  // A real-time limit, since tasks may still be winding down for a moment after the last stop has
  // answered.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (busy() > busy_before && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  // At most the baseline: a worker counted there may have finished in the meantime.
  EXPECT_LE(busy(), busy_before);
}

TEST(StopAndCommit, TheHistoryRowAndTheMetricsOfOneSession) {
  SessionFixture f;
  f.fakes.settings->config = Json{{"language", ""}};
  f.audio().utterances_at_stop = {utterance(1600)};
  f.transcriber().script = {said("  Olá mundo bom  ")};
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.wait_event("recording:state"));
  // The only step of the clock in the session, so the recording lasts exactly 2500 ms and the
  // other durations in the metrics are 0.
  f.clock->advance(2500ms);
  const Answer text = f.stop();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Json("Olá mundo bom"));  // trimmed by the stitching
  const auto rows = f.fakes.settings->inserted();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "Olá mundo bom");
  EXPECT_EQ(rows[0].word_count, 3);
  EXPECT_EQ(rows[0].duration_ms, 2500);
  EXPECT_EQ(rows[0].language, "");
  EXPECT_EQ(rows[0].mode, "cloud");
  // text_chars counts characters: "Olá mundo bom" has 13, though it takes 14 bytes in UTF-8.
  // wav_bytes is 1600 samples of two bytes plus a header of 44, which makes 3244.
  EXPECT_EQ(f.last_payload("metrics:dictation"),
            R"({"recording_ms":2500,"device_open_ms":0,"speech_onset_ms":0,"intent_to_text_ms":0,)"
            R"("wait_for_transcription_ms":0,"probe_ms":0,"insert_ms":0,"total_ms":0,"text_chars":13,)"
            R"("wav_bytes":3244,"auto_paste":true,"capture_gaps":0,"dropped_audio_ms":0})");
}

TEST(StopAndCommit, TheTextWaitEndsAfterSixtySecondsWithTheLastStitchedText) {
  SessionFixture f;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.audio().utterances_at_stop = {utterance()};
  f.transcriber().script = {said("early"), said("late")};
  f.transcriber().before_answer = [released](std::size_t index) {
    // The first answer comes at once; the second is held, so the commit has something to wait for.
    if (index == 1) released.wait();
  };
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.audio().send_utterance(utterance()));
  ASSERT_TRUE(f.wait_event("transcription:final"));
  auto stop = stop_async(f);
  ASSERT_TRUE(f.wait_event("transcription:partial", 2));
  // The commit's wait begins at some point of this stepping; it gives up 60 s of the clock later.
  int steps = 0;
  // Each round gives the stop 5 ms of real time and then moves the clock by 1 s. The cap of 70
  // leaves room for steps taken before the commit began to wait.
  while (stop.wait_for(5ms) == std::future_status::timeout && steps < 70) {
    f.clock->advance(1s);
    ++steps;
  }
  // Taken before the held answer is released, so the stop can only have returned by giving up,
  // with the text stitched so far.
  const Answer text = stop.get();
  release.set_value();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, Json("early"));
  // Fewer than 60 steps would mean that the wait ended early; more are possible, as steps before
  // it began also count.
  EXPECT_GE(steps, 60);
  const Json metrics = *json::parse(f.last_payload("metrics:dictation"));
  EXPECT_GE(metrics["wait_for_transcription_ms"].get<std::uint64_t>(), 60000u);
  ASSERT_TRUE(f.wait_event("transcription:final", 2));  // the late one still reaches the pages
}

TEST(StopAndCommit, ASignedOutSessionWithATextReportsNoMissingSpeech) {
  SessionFixture f;
  f.audio().utterances_at_stop = {utterance()};
  f.transcriber().script = {said("typed anyway")};
  ASSERT_TRUE(f.start());
  f.clock->advance(3s);
  // Flips the gate directly instead of calling auth_changed, which would cancel the session. The
  // commit then meets a signed-out user while a text is present.
  f.gate().authenticated.store(false);
  const Answer text = f.stop();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Json("typed anyway"));
  EXPECT_EQ(f.count_of("dictation:unintelligible"), 0u);
  EXPECT_EQ(f.count_of("dictation:mic-issue"), 0u);
  EXPECT_EQ(f.count_of("history:changed"), 0u);
  // The text is returned to the caller, but signed out it leaves no history row and no history
  // event.
  EXPECT_TRUE(f.fakes.settings->inserted().empty());
}

TEST(StopAndCommit, AnUnreadableConfigurationAfterTheClaimStillClearsTheBusyFlag) {
  SessionFixture f;
  ASSERT_TRUE(f.start());
  // Set after the start, so the session opens with a readable configuration and the failure falls
  // within the stop.
  f.fakes.settings->config = tl::unexpected(std::string("Failed to read config.json: gone"));
  const std::size_t mark = f.event_count();
  const Answer answer = f.stop();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to read config.json: gone");
  const auto names = f.names_since(mark);
  // Checked first because back() on an empty list is undefined.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.back(), "dictation:processing");
  // The last event has to be this "false", or the pages would go on showing the dictation as busy
  // after the error.
  EXPECT_EQ(f.last_payload("dictation:processing"), "false");
  EXPECT_EQ(f.count_of("metrics:dictation"), 0u);
  EXPECT_FALSE(f.state().lock_quiet()->is_recording);
}

TEST(StopAndCommit, ACancelWithoutASessionChangesNothing) {
  SessionFixture f;
  // Events from the fixture's own setup lie before the mark and are left out.
  const std::size_t mark = f.event_count();
  const Answer answer = f.call("cancel_recording", "main");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_TRUE(f.names_since(mark).empty());
  // The cancel succeeds with null, yet must not mark the state as cancelled when there is no
  // session to end.
  EXPECT_FALSE(f.state().lock_quiet()->cancelled);
}

}  // namespace
}  // namespace duz::core::testing
