// What the pill sees of one session, from its stop to its metrics, for each way a session ends:
// one table, each row run end to end through the commands, the fake audio thread and the fake
// transcriber, with the fake clock setting the session's length.
#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

using namespace std::chrono_literals;

services::SegmentConfidence unsure_segment() { return {0.9f, -1.5f, 1.2f}; }
tl::unexpected<services::TranscribeError> failed(const char* message) {
  return tl::unexpected(services::TranscribeError::with_message(message));
}

enum class End { Stop, Cancel, SessionCap };

struct Row {
  const char* name;
  End end = End::Stop;
  bool auto_paste = true;
  std::vector<tl::expected<services::TranscriptionResult, services::TranscribeError>> script;  // one utterance at the stop per entry
  Duration length = 2s;
  std::vector<std::string> expected;
};

// The events since `from`, the three flags with their payload ("dictation:processing true").
std::vector<std::string> rendered(SessionFixture& f, std::size_t from) {
  std::lock_guard lock(f.mutex);
  std::vector<std::string> out;
  for (std::size_t i = from; i < f.events.size(); ++i) {
    const auto& e = f.events[i];
    if (e.name == "text-target:state") continue;
    if (e.name == "dictation:processing" || e.name == "speech:state") {
      out.push_back(e.name + " " + e.payload_json);
    } else if (e.name == "recording:state") {
      out.push_back(e.name + " " + (e.payload_json.find("true") != std::string::npos ? "true" : "false"));
    } else {
      out.push_back(e.name);
    }
  }
  return out;
}

// The utterance task's part of one transcribed, kept utterance.
const std::vector<std::string> kKept = {"dictation:processing true", "transcription:partial", "metrics:transcription",
                                        "transcription:final"};
// ... and of one whose request failed with a message.
const std::vector<std::string> kFailed = {"dictation:processing true", "transcription:partial", "error",
                                          "dictation:processing false"};
const std::vector<std::string> kClaim = {"recording:state false", "speech:state false", "dictation:processing true"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SessionEvents, WhatThePillSeesFromStopToMetrics) {
  const std::vector<std::string> task_end = {"dictation:processing false"};
  const std::vector<std::string> commit_end = {"dictation:processing false", "metrics:dictation"};
  const std::vector<Row> rows = {
      {"full session, text stored, no safe destination", End::Stop, true, {said("hello world")}, 2s,
       concat({kClaim, kKept, task_end, {"history:changed", "dictation:no-target"}, commit_end})},
      {"automatic paste off", End::Stop, false, {said("hello world")}, 2s,
       concat({kClaim, kKept, task_end, {"history:changed", "dictation:no-target"}, commit_end})},
      {"cancelled", End::Cancel, true, {said("hello world")}, 2s,
       concat({{"recording:state false", "speech:state false"}, kKept, task_end, commit_end})},
      {"no speech, 1500 ms", End::Stop, true, {}, 1500ms,
       concat({kClaim, task_end, {"dictation:mic-issue"}, commit_end})},
      {"no speech, exactly 1200 ms", End::Stop, true, {}, 1200ms,
       concat({kClaim, task_end, {"dictation:mic-issue"}, commit_end})},
      {"no speech, 1199 ms", End::Stop, true, {}, 1199ms, concat({kClaim, task_end, commit_end})},
      {"speech heard, nothing kept", End::Stop, true, {said("hmm", {unsure_segment()})}, 2s,
       concat({kClaim,
               {"dictation:processing true", "transcription:partial", "metrics:transcription"},
               task_end,
               {"dictation:unintelligible"},
               commit_end})},
      // The limit card stays: speech was heard, but the quota, not the speech, left no text.
      {"limit reached", End::Stop, true,
       {tl::unexpected(services::TranscribeError::limit_reached({100, 100, 0, "2030-01-06T00:00:00Z"}))}, 2s,
       concat({kClaim,
               {"dictation:processing true", "transcription:partial", "dictation:limit-reached",
                "dictation:processing false"},
               task_end,
               commit_end})},
      {"nothing said back", End::Stop, true, {said("")}, 2s,
       concat({kClaim,
               {"dictation:processing true", "transcription:partial", "metrics:transcription"},
               task_end,
               {"dictation:unintelligible"},
               commit_end})},
      // A failed request is the session's outcome: its error card stays, and no card sends the
      // user to a microphone that worked.
      {"the service answers 500", End::Stop, true, {failed("Não foi possível transcrever. Tente novamente.")}, 2s,
       concat({kClaim, kFailed, task_end, commit_end})},
      {"the service refuses the session", End::Stop, true,
       {failed("Sua sessão expirou. Entre novamente para continuar ditando.")}, 2s,
       concat({kClaim, kFailed, task_end, commit_end})},
      {"the connection fails", End::Stop, true,
       {failed("Managed transcription request failed: Couldn't connect to server")}, 2s,
       concat({kClaim, kFailed, task_end, commit_end})},
      {"a failure, then nothing kept", End::Stop, true,
       {failed("Não foi possível transcrever. Tente novamente."), said("hmm", {unsure_segment()})}, 2s,
       concat({kClaim, kFailed,
               {"dictation:processing true", "transcription:partial", "metrics:transcription"},
               task_end,
               commit_end})},
      {"session cap", End::SessionCap, true, {said("hello world")}, 2s,
       concat({kClaim, kKept, task_end, {"history:changed", "dictation:session-capped"}, commit_end})},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionFixture f;
    f.fakes.settings->config = Json{{"auto_paste", row.auto_paste}};
    f.audio().hold_at_stop = true;
    f.audio().utterances_at_stop.assign(row.script.size(), utterance());
    for (const auto& r : row.script) f.transcriber().script.push_back(r);

    ASSERT_TRUE(f.start()) << "start";
    ASSERT_TRUE(f.wait_event("recording:state"));
    f.clock->advance(row.length);
    const std::size_t mark = f.event_count();

    std::thread ender;
    if (row.end == End::SessionCap) {
      ASSERT_TRUE(f.audio().send_speech(services::speech_event::kSessionCap));
    } else {
      ender = std::thread([&f, cancel = row.end == End::Cancel] {
        (void)f.call(cancel ? "cancel_recording" : "stop_recording", "main");
      });
    }
    // Once the commit has told the pill, the audio side hands over the last utterance.
    ASSERT_TRUE(f.audio().wait_for_stops(1));
    ASSERT_TRUE(row.end == End::Cancel ? f.wait_event("speech:state", 2) : f.wait_event("dictation:processing", 2));
    f.audio().release_stopped_session();
    ASSERT_TRUE(f.wait_event("metrics:dictation"));
    if (ender.joinable()) ender.join();

    EXPECT_EQ(rendered(f, mark), row.expected);
    EXPECT_EQ(f.last_payload("recording:state"), R"({"recording":false,"trigger":"mic"})");
    if (f.count_of("dictation:mic-issue") > 0) {
      EXPECT_EQ(f.last_payload("dictation:mic-issue"), R"({"reason":"no-speech","device":"default"})");
    }
    EXPECT_FALSE(f.state().lock_quiet()->is_recording);
  }
}

TEST(SpeechWatcher, OnsetAndPauseReachThePagesAndTheFirstOnsetIsKept) {
  SessionFixture f;
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.audio().send_speech(services::speech_event::kOnset));
  ASSERT_TRUE(f.wait_event("speech:state", 2));
  const auto first = f.state().lock_quiet()->speech_onset_at;
  ASSERT_TRUE(first.has_value());
  f.clock->advance(300ms);
  ASSERT_TRUE(f.audio().send_speech(services::speech_event::kPaused));
  ASSERT_TRUE(f.audio().send_speech(services::speech_event::kOnset));
  ASSERT_TRUE(f.wait_event("speech:state", 4));
  EXPECT_EQ(f.state().lock_quiet()->speech_onset_at, first);
  std::vector<std::string> speech;
  {
    std::lock_guard lock(f.mutex);
    for (const auto& e : f.events) {
      if (e.name == "speech:state") speech.push_back(e.payload_json);
    }
  }
  EXPECT_EQ(speech, (std::vector<std::string>{"false", "true", "false", "true"}));
}

// Each end signal stops the session once, in either mode, and is logged for what it is: an
// utterance ended at silence warns only when the caller owns the end; a failed capture stream
// ends the session in either mode, and is not taken for a segmenter that ended an utterance the
// caller owns. The audio side has already shown its capture-error card for a failed stream, so
// the commit's no-speech card must not replace it; a session that merely heard nothing gets it.
TEST(SpeechWatcher, AnEndSignalStopsTheSessionOnceAndIsLoggedForWhatItIs) {
  struct Case {
    std::uint8_t signal;
    const char* command;
    bool warned;
    std::size_t failure_lines;
    std::size_t no_speech_cards;
  };
  const std::vector<Case> cases{
      {services::speech_event::kUtteranceEnded, "start_auto_dictation", false, 0, 1},
      {services::speech_event::kUtteranceEnded, "start_recording", true, 0, 1},
      {services::speech_event::kCaptureFailed, "start_auto_dictation", false, 1, 0},
      {services::speech_event::kCaptureFailed, "start_recording", false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " signal " + std::to_string(c.signal));
    SessionFixture f;
    log::ScopedLogCapture logs;
    ASSERT_TRUE(f.start(c.command));
    ASSERT_TRUE(f.wait_event("recording:state"));
    f.clock->advance(2s);
    ASSERT_TRUE(f.audio().send_speech(c.signal));
    ASSERT_TRUE(f.wait_event("metrics:dictation"));
    EXPECT_EQ(f.count_of("dictation:mic-issue"), c.no_speech_cards);
    EXPECT_EQ(f.audio().stops(), 1u);
    EXPECT_FALSE(f.state().lock_quiet()->is_recording);
    EXPECT_EQ(logs.contains("auto-stop arrived while the caller owns the utterance end", log::Level::Warn), c.warned);
    EXPECT_EQ(logs.count("session ended by a capture stream failure"), c.failure_lines);
  }
}

TEST(SpeechWatcher, AnEndSignalAfterTheStopEndsTheWatcherQuietly) {
  SessionFixture f;
  f.audio().hold_at_stop = true;  // the speech channel stays open after the stop
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.wait_event("recording:state"));
  std::thread stopper([&f] { (void)f.stop(); });
  ASSERT_TRUE(f.audio().wait_for_stops(1));
  ASSERT_TRUE(f.wait_event("dictation:processing", 2));
  log::ScopedLogCapture logs;
  ASSERT_TRUE(f.audio().send_speech(services::speech_event::kSessionCap));
  f.audio().release_stopped_session();
  stopper.join();
  // The watcher sees the signal, finds the session claimed and ends without a second stop.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!logs.contains("session cap reached") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(logs.contains("session cap reached"));
  EXPECT_EQ(f.audio().stops(), 1u);
  EXPECT_EQ(f.count_of("metrics:dictation"), 1u);
  EXPECT_EQ(f.count_of("dictation:session-capped"), 0u);
}

}  // namespace
}  // namespace duz::core::testing
