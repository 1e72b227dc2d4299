// The toggle chord's automatic start against the real session start (signed in, a fake audio
// thread): the first press starts an auto-stopping session and leaves AUTO_START_STATE at 2,
// further presses only capture the text target, and the stop hands the reset to the desktop.
#include <gtest/gtest.h>

#include "core/glue/shortcut_handlers.hpp"
#include "fake_desktop.hpp"
#include "session_fixture.hpp"

namespace duz::core::testing {
namespace {

TEST(AutoStartSession, OnePressStartsFurtherPressesOnlyCaptureTheStopResets) {
  clear_auto_start_state();
  SessionFixture f;
  hotkey_auto_start(f.app, framework::ShortcutState::Pressed);
  ASSERT_TRUE(desktop::fakes::eventually([&] { return auto_start_state().load() == kAutoStartStarted; }));
  f.audio().wait_for_starts(1);
  EXPECT_TRUE(f.state().lock_quiet()->is_recording);
  hotkey_auto_start(f.app, framework::ShortcutState::Pressed);
  hotkey_auto_start(f.app, framework::ShortcutState::Released);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.audio().starts(), 1u);
  EXPECT_EQ(auto_start_state().load(), kAutoStartStarted);
  f.audio().release_stopped_session();
  ASSERT_TRUE(f.stop());
  EXPECT_GE(f.fakes.desktop->log.count("clear_auto_start_pending"), 1u);
  clear_auto_start_state();
}

}  // namespace
}  // namespace duz::core::testing
