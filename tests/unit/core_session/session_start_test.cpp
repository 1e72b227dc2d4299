// Session start through its commands: the sign-in gate, the guard against a second session
// (also when two starts race), the start command's fields, and the route choice.
#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

using namespace std::chrono_literals;
namespace cmd = services::audio_command;

// Copies the Start commands out of everything the fake audio thread received, in order of arrival,
// and skips the other command types.
std::vector<cmd::Start> starts_of(fakes::FakeAudio& audio) {
  std::vector<cmd::Start> out;
  for (const auto& c : audio.received()) {
    if (const auto* s = std::get_if<cmd::Start>(&c)) out.push_back(*s);
  }
  return out;
}

// Looks for the show operation in the application's recorded window operations; a dashboard that
// was only touched by some other operation does not count.
bool dashboard_shown(CoreFixture& f) {
  const Json record = f.app->record();
  for (const auto& op : record["ops"]) {
    if (op["window"] == "dashboard" && op["op"] == "show") return true;
  }
  return false;
}

TEST(SessionStart, SignedOutShowsTheDashboardAndAsksForSignInWithoutReadingTheConfiguration) {
  SessionFixture f;
  f.gate().authenticated.store(false);
  // Compared as a before-and-after pair, because the count need not be zero once the fixture has
  // run setup.
  const std::size_t reads = f.fakes.settings->log.count("load_config");
  const auto answer = f.call("start_recording", "main");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Entre na sua conta para usar o DuzivurOveri.");
  EXPECT_EQ(answer.error().size(), 44u);
  EXPECT_EQ(f.fakes.settings->log.count("load_config"), reads);
  EXPECT_TRUE(dashboard_shown(f));
  EXPECT_EQ(f.count_of("auth:required"), 1u);
  // The text "null" is a real payload; `last_payload` gives an empty string when no such event was
  // sent.
  EXPECT_EQ(f.last_payload("auth:required"), "null");
  EXPECT_FALSE(f.state().lock_quiet()->is_recording);
  EXPECT_EQ(f.audio().starts(), 0u);
}

TEST(SessionStart, ASecondStartWhileRecordingSucceedsAndChangesNothing) {
  SessionFixture f;
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.wait_event("recording:state"));
  const auto started_at = f.state().lock_quiet()->recording_started_at;
  const std::size_t mark = f.event_count();
  // Moves the clock so that a start which wrongly began again would leave a different
  // `recording_started_at`.
  f.clock->advance(1s);
  log::ScopedLogCapture logs;
  // Goes through `call` rather than `start`, which would wait for a further Start command that a
  // skipped start never sends.
  const auto again = f.call("start_auto_dictation", "main");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json(nullptr));
  EXPECT_TRUE(logs.contains("start_recording_with_mode: SKIP, is_recording already true", log::Level::Debug));
  EXPECT_EQ(f.audio().starts(), 1u);
  EXPECT_EQ(f.state().lock_quiet()->recording_started_at, started_at);
  EXPECT_TRUE(f.names_since(mark).empty());
}

// Either command may win the race, so nothing is checked about the mode. The race is repeated 25
// times because a single round could easily run the two calls one after the other.
TEST(SessionStart, TwoStartsThatPassTheGuardTogetherSendOneStart) {
  SessionFixture f;
  for (std::size_t round = 1; round <= 25; ++round) {
    std::thread a([&] { (void)f.call("start_recording", "main"); });
    std::thread b([&] { (void)f.call("start_auto_dictation", "main"); });
    a.join();
    b.join();
    // The count is cumulative, so round 3 expects 3 in total. The wait only proves that at least
    // one new Start came; the equality after it catches a second one, which would make 4.
    ASSERT_TRUE(f.audio().wait_for_starts(round));
    EXPECT_EQ(f.audio().starts(), round);
    // Ends the session so that the next round's two starts again find nothing recording.
    ASSERT_TRUE(f.stop());
  }
  EXPECT_EQ(f.audio().stops(), 25u);
}

TEST(SessionStart, TheStartCommandCarriesTheSettingsAndWhoEndsTheUtterance) {
  struct Case {
    const char* command;
    Json config;
    services::UtteranceEnd end;
    std::string device;
    std::uint8_t raw;
    std::uint8_t preset;
  };
  // The first two rows share an empty configuration and differ only in the command, which shows
  // that the command alone decides who ends the utterance. The third row sets each option away
  // from its default, so raw capture goes from 1 to 0 and the preset from 1 to 3.
  const std::vector<Case> cases = {
      {"start_recording", Json::object(), services::UtteranceEnd::Caller, "default", 1, 1},
      {"start_auto_dictation", Json::object(), services::UtteranceEnd::DetectedSilence, "default", 1, 1},
      {"start_recording",
       Json{{"input_device", "USB Mic"}, {"raw_capture", false}, {"detection_preset", "noisy"}},
       services::UtteranceEnd::Caller, "USB Mic", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SessionFixture f;
    f.fakes.settings->config = c.config;
    ASSERT_TRUE(f.start(c.command));
    const auto starts = starts_of(f.audio());
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].device, c.device);
    EXPECT_EQ(starts[0].cap_base, 16000u);
    EXPECT_EQ(starts[0].second_limit, 4000u);
    EXPECT_EQ(starts[0].raw_capture, c.raw);
    EXPECT_EQ(starts[0].utterance_end, c.end);
    EXPECT_EQ(starts[0].preset, c.preset);
    EXPECT_EQ(f.state().lock_quiet()->trigger, RecordingTrigger::Mic);
    // Before the answer: the busy flag and speech cleared, in this order.
    const auto names = f.names_since(0);
    // Finds the first busy-flag event since the fixture was built. The check that an element
    // follows it must come before the dereference, since reading the end iterator is undefined.
    const auto processing = std::find(names.begin(), names.end(), "dictation:processing");
    ASSERT_NE(processing, names.end());
    ASSERT_NE(processing + 1, names.end());
    EXPECT_EQ(*(processing + 1), "speech:state");
  }
}

// A stored key decides the route even when a token exists, a token alone gives the managed route,
// and with neither the start fails. Only the managed route is expected to prewarm.
TEST(SessionStart, TheRouteFollowsTheKeyThenTheToken) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> token;
    std::string provider;
    std::string transcriber;   // what the transcription fake was asked to build, "" for none
    std::size_t prewarms;
    std::optional<std::string> error;
    std::optional<std::string> debug_line;
  };
  // The first key has two spaces on each side, 10 characters in all, so the logged length of 6
  // shows that it was trimmed before use. The Groq row sets no model, which is what makes the
  // substitution line appear.
  const std::vector<Case> cases = {
      {"key and token: the provider's key wins", "  sk-abc  ", "tok", "openai",
       "api:pt:gpt-4o-mini-transcribe:https://api.openai.com/v1/audio/transcriptions", 0, std::nullopt,
       "cloud route: BYOK (api_key trimmed length=6)"},
      {"token only: managed", std::nullopt, "tok", "openai", "managed:https://managed.test:pt", 1, std::nullopt,
       "cloud route: managed (Velmora Cloud)"},
      {"Groq with the default model", "gsk", std::nullopt, "groq",
       "api:pt:whisper-large-v3-turbo:https://api.groq.com/openai/v1/audio/transcriptions", 0, std::nullopt,
       "provider switched to Groq; substituting default model whisper-large-v3-turbo"},
      {"neither", std::nullopt, std::nullopt, "openai", "", 0,
       "Entre na sua conta ou adicione uma chave de API nas Configurações.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    f.fakes.settings->config = Json{{"provider", c.provider}};
    if (c.key) f.fakes.settings->provider_key = *c.key;
    // Assigned even when empty, because the fixture's constructor stores a token; without this the
    // rows meant to have none would take the managed route.
    f.fakes.settings->token = c.token;
    log::ScopedLogCapture logs;
    const auto answer = f.start();
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
      // The user counts as signed in here, so this refusal comes from the route choice and not
      // from the sign-in gate, which is what emits the event.
      EXPECT_EQ(f.count_of("auth:required"), 0u);
      EXPECT_FALSE(f.state().lock_quiet()->is_recording);
    } else {
      ASSERT_TRUE(answer) << answer.error();
    }
    const auto calls = f.fakes.transcription->log.calls();
    std::vector<std::string> built;
    std::size_t prewarms = 0;
    for (const auto& call : calls) {
      // The fake logs prewarms and builds in one list, so they are split by prefix to check each
      // on its own.
      if (call.rfind("prewarm:", 0) == 0) {
        ++prewarms;
      } else {
        built.push_back(call);
      }
    }
    EXPECT_EQ(built, c.transcriber.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.transcriber});
    EXPECT_EQ(prewarms, c.prewarms);
    if (c.debug_line) {
      EXPECT_TRUE(logs.contains(*c.debug_line, log::Level::Debug)) << *c.debug_line;
    }
    // The log may give the key's length but not its text.
    EXPECT_FALSE(logs.contains("sk-abc"));
    // Substituting a model belongs to the switch to Groq, so the rows that stay on the default
    // provider must not log it.
    if (c.provider == "openai") {
      EXPECT_FALSE(logs.contains("provider switched to"));
    }
  }
}

// Each row breaks a different step of the start: the mode, the configuration, the transcriber or
// the audio channel. All must fail with their own message and leave no trace of a session.
TEST(SessionStart, FailuresBeforeTheCommitLeaveTheRecordAsItWas) {
  struct Case {
    const char* name;
    std::function<void(SessionFixture&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"local mode", [](SessionFixture& f) { f.fakes.settings->config = Json{{"transcription_mode", "local"}}; },
       std::string(kLocalUnavailable)},
      {"configuration unreadable",
       [](SessionFixture& f) { f.fakes.settings->config = tl::unexpected(std::string("config unreadable")); },
       "config unreadable"},
      {"transcriber cannot be built",
       [](SessionFixture& f) { f.fakes.transcription->build_error = "Failed to create the transcription HTTP client: x"; },
       "Failed to create the transcription HTTP client: x"},
      {"no audio thread", [](SessionFixture& f) { f.state().lock_quiet()->audio_cmd_tx.reset(); },
       "Audio thread not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    c.arrange(f);
    const auto answer = f.call("start_recording", "main");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    // Keeps the record locked to the end of the iteration. Being declared after `f`, it is
    // released before the fixture's destructor locks the record again.
    auto state = f.state().lock_quiet();
    EXPECT_FALSE(state->is_recording);
    EXPECT_FALSE(state->done_rx.has_value());
    // The generation is still 0, so no session was ever claimed, not even one that was rolled back
    // afterwards.
    EXPECT_EQ(state->session_generation, 0u);
    EXPECT_EQ(f.fakes.desktop->log.count("duck"), 0u);
  }
}

}  // namespace
}  // namespace duz::core::testing
