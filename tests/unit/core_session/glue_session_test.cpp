// The glue that reaches into a running session: a sign-out reported while a session records,
// and the two global-shortcut handlers, on the session-capable fakes.
#include <gtest/gtest.h>

#include <thread>

#include "core/glue/shortcut_handlers.hpp"
#include "session_fixture.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::core::testing {
namespace {

using framework::ShortcutState;
using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Every task spawned so far has finished.
bool tasks_settle(const SessionFixture& f) {
  return eventually([&] { return task_pool().workers() - task_pool().idle_workers() <= f.busy_workers_at_start; });
}

bool auto_stop_start(const services::AudioCommand& command) {
  const auto* start = std::get_if<services::audio_command::Start>(&command);
  return start && start->utterance_end == services::UtteranceEnd::DetectedSilence;
}

TEST(SignOut, MidSessionTheCommandAnswersFirstAndNothingIsTypedOrStored) {
  SessionFixture f;
  f.transcriber().script = {said("dictated while signed in")};
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.wait_event("recording:state"));
  ASSERT_TRUE(f.audio().send_utterance(utterance()));
  ASSERT_TRUE(f.wait_event("transcription:final"));
  // The stop that the cancel sends is held, so the cancel cannot finish before the answer.
  f.audio().hold_at_stop = true;
  const auto answer = f.call("auth_changed", "dashboard", Json{{"authenticated", false}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_FALSE(f.gate().authenticated.load());
  ASSERT_TRUE(f.audio().wait_for_stops(1)) << "the cancel goes on after the answer";
  EXPECT_EQ(f.last_payload("auth:changed"), "false");
  f.audio().release_stopped_session();
  ASSERT_TRUE(eventually([&] { return !f.state().lock_quiet()->is_recording; }));
  ASSERT_TRUE(tasks_settle(f));
  EXPECT_TRUE(f.fakes.desktop->injections().empty());
  EXPECT_TRUE(f.fakes.settings->inserted().empty());
  EXPECT_EQ(f.fakes.account->log.count("tier_refresh"), 2u);  // setup's and the sign-out's
}

TEST(ShortcutHandlers, AVadChordStartsOnEveryPressAndIgnoresItsRelease) {
  SessionFixture f;
  start_on_shortcut_press(f.app, "Ctrl+Shift+D", ShortcutState::Released);
  ASSERT_TRUE(tasks_settle(f));
  EXPECT_EQ(f.audio().starts(), 0u);
  EXPECT_EQ(f.count_of("recording:state"), 0u);

  start_on_shortcut_press(f.app, "Ctrl+Shift+D", ShortcutState::Pressed);
  ASSERT_TRUE(f.audio().wait_for_starts(1));
  ASSERT_TRUE(f.wait_event("recording:state"));
  EXPECT_EQ(f.last_payload("recording:state"), R"({"recording":true,"trigger":"shortcut"})");
  ASSERT_EQ(f.audio().received().size(), 1u);
  EXPECT_TRUE(auto_stop_start(f.audio().received()[0])) << "a press starts a session that silence ends";

  // A second press while that session records spawns a start that session start turns away.
  log::ScopedLogCapture logs;
  start_on_shortcut_press(f.app, "Ctrl+Shift+D", ShortcutState::Pressed);
  ASSERT_TRUE(eventually([&] { return logs.contains("start_recording_with_mode: SKIP, is_recording already true"); }));
  EXPECT_EQ(f.audio().starts(), 1u);
  EXPECT_EQ(f.count_of("error"), 0u);
}

TEST(ShortcutHandlers, AToggleChordStartsOneAutomaticSessionUntilItIsStopped) {
  clear_auto_start_state();  // process-wide
  SessionFixture f;
  forward_shortcut_state(f.app, "Ctrl+Shift+D", ShortcutState::Released);
  ASSERT_TRUE(tasks_settle(f));
  EXPECT_EQ(f.audio().starts(), 0u);
  forward_shortcut_state(f.app, "Ctrl+Shift+D", ShortcutState::Pressed);
  ASSERT_TRUE(f.audio().wait_for_starts(1));
  ASSERT_TRUE(eventually([] { return auto_start_state().load() == kAutoStartStarted; }));
  EXPECT_TRUE(auto_stop_start(f.audio().received()[0]));
  // Only captures the target again: nothing is spawned while the automatic session lives.
  forward_shortcut_state(f.app, "Ctrl+Shift+D", ShortcutState::Pressed);
  EXPECT_EQ(auto_start_state().load(), kAutoStartStarted);
  EXPECT_EQ(f.audio().starts(), 1u);
  ASSERT_TRUE(f.stop());
  // The stop asks the desktop side to allow the next automatic start.
  EXPECT_EQ(f.fakes.desktop->log.count("clear_auto_start_pending"), 1u);
  clear_auto_start_state();
}

}  // namespace
}  // namespace duz::core::testing
