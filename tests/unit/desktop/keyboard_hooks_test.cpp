// The hook procedures' steps and the push-to-talk arming rule, as tables of key sequences.
#include <gtest/gtest.h>

#include "desktop/keyboard_hooks.hpp"

namespace duz::desktop {
namespace {

using settings::TriggerMode;

KeyEvent down(Key k) { return KeyEvent{k, true, false}; }
KeyEvent up(Key k) { return KeyEvent{k, false, false}; }
// Takes the event by value, so marking it as synthetic leaves the caller's event unchanged.
KeyEvent ours(KeyEvent e) {
  e.ours = true;
  return e;
}
constexpr HookVerdict kPass{};
// A swallowed key carries true for chord down, false for chord up, or no value when the key is
// hidden from other programs without telling the consumer.
HookVerdict swallow(std::optional<bool> signal) { return HookVerdict{true, signal}; }

// verdicts[i] is the expected answer to keys[i], so both lists must have the same length; the loop
// is bounded by keys alone.
struct CtrlWinCase {
  const char* name;
  std::vector<KeyEvent> keys;
  std::vector<HookVerdict> verdicts;
};

TEST(CtrlWinHook, SwallowsWinExactlyWhileCtrlIsDown) {
  // Key repeats of Win signal true again while Ctrl is held. Releasing Ctrl first signals the end
  // but lets the Ctrl key-up through, and the Win key-up that follows passes with no second
  // signal.
  std::vector<CtrlWinCase> cases = {
      {"ctrl then win, win released first",
       {down(Key::LeftCtrl), down(Key::LeftWin), down(Key::LeftWin), up(Key::LeftWin), up(Key::LeftCtrl)},
       {kPass, swallow(true), swallow(true), swallow(false), kPass}},
      {"ctrl released first ends the chord, the later win key-up passes",
       {down(Key::RightCtrl), down(Key::RightWin), up(Key::RightCtrl), up(Key::RightWin)},
       {kPass, swallow(true), HookVerdict{false, false}, kPass}},
      {"win first, then ctrl: nothing until the next win event",
       {down(Key::LeftWin), down(Key::LeftCtrl), down(Key::LeftWin)},
       {kPass, kPass, swallow(true)}},
      {"our own keys pass untouched",
       {ours(down(Key::LeftCtrl)), down(Key::LeftCtrl), ours(down(Key::LeftWin)), ours(up(Key::LeftCtrl))},
       {kPass, kPass, kPass, kPass}},
      {"other keys pass", {down(Key::LeftCtrl), down(Key::Z), up(Key::Z)}, {kPass, kPass, kPass}},
  };
  for (const auto& c : cases) {
    // The state is carried from key to key within a row and starts fresh for the next, so no row
    // inherits a held Ctrl.
    CtrlWinHookState state;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(ctrl_win_hook_step(state, c.keys[i]), c.verdicts[i]) << c.name << " #" << i;
    }
  }
}

TEST(RightAltHook, SwallowsEveryRightAltEventButOurs) {
  // This step takes no state, so each repeat would signal again. Merging repeats into one press is
  // left to the consumer thread.
  EXPECT_EQ(right_alt_hook_step(down(Key::RightAlt)), swallow(true));
  EXPECT_EQ(right_alt_hook_step(up(Key::RightAlt)), swallow(false));
  EXPECT_EQ(right_alt_hook_step(ours(down(Key::RightAlt))), kPass);
  EXPECT_EQ(right_alt_hook_step(down(Key::LeftAlt)), kPass);
}

TEST(PasteLastHook, JudgesTheLiveModifiers) {
  ModifierStates chord;
  chord.left_alt = true;
  chord.left_shift = true;
  // Changes a copy of the valid chord, so each row differs from it only in the modifiers named in
  // its lambda.
  auto with = [&](auto change) {
    ModifierStates s = chord;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    KeyEvent key;
    ModifierStates keys;
    HookVerdict verdict;
  };
  // The key-up is swallowed without a signal, so one Alt+Shift+Z asks for one paste and no lone Z
  // release reaches the focused program. Any Ctrl, Win or Right Alt makes it a different chord,
  // which must pass.
  std::vector<Case> cases = {
      {"alt+shift+z down", down(Key::Z), chord, swallow(true)},
      {"its key-up is swallowed too", up(Key::Z), chord, swallow(std::nullopt)},
      {"right shift counts", down(Key::Z), with([](auto& s) { s.left_shift = false, s.right_shift = true; }),
       swallow(true)},
      {"altgr+shift+z passes", down(Key::Z), with([](auto& s) { s.right_alt = true; }), kPass},
      {"with ctrl passes", down(Key::Z), with([](auto& s) { s.right_ctrl = true; }), kPass},
      {"with win passes", down(Key::Z), with([](auto& s) { s.left_win = true; }), kPass},
      {"without shift passes", down(Key::Z), with([](auto& s) { s.left_shift = false; }), kPass},
      {"our own z passes", ours(down(Key::Z)), chord, kPass},
      {"another key passes", down(Key::LeftShift), chord, kPass},
  };
  for (const auto& c : cases) EXPECT_EQ(paste_last_hook_step(c.key, c.keys), c.verdict) << c.name;
}

// One hold: the chord goes down at 0 and the checks run at the given offsets.
TEST(PttArming, ArmsAtTheFirstCheckAtOrAfter150Ms) {
  Instant t0{};
  struct Case {
    int release_at_ms;
    TriggerMode mode;
    std::vector<ArmingAction> expected;  // the check at 149 ms, the one at 151 ms (held long enough), the release
  };
  std::vector<Case> cases = {
      {200, TriggerMode::Ptt, {ArmingAction::None, ArmingAction::ArmPtt, ArmingAction::ReleasePtt}},
      {200, TriggerMode::Vad, {ArmingAction::None, ArmingAction::ArmVad, ArmingAction::None}},
      {200, TriggerMode::Toggle, {ArmingAction::None, ArmingAction::Toggle, ArmingAction::None}},
      {150, TriggerMode::Ptt, {ArmingAction::None, ArmingAction::None}},  // released before the deadline
  };
  for (const auto& c : cases) {
    PttArming s;
    std::vector<ArmingAction> got;
    // The press only sets the deadline at 150 ms; the action comes from a later check or key
    // repeat.
    EXPECT_EQ(ptt_arming_signal(s, true, t0, c.mode), ArmingAction::None);
    got.push_back(ptt_arming_check(s, t0 + Millis(149), c.mode));
    // The row released at 150 ms skips the later check. The last check was at 149 ms and a release
    // never arms, so the hold ends without an action.
    if (c.release_at_ms > 151) {
      got.push_back(ptt_arming_check(s, t0 + Millis(151), c.mode));
      EXPECT_EQ(ptt_arming_signal(s, true, t0 + Millis(170), c.mode), ArmingAction::None) << "key repeat";
      EXPECT_EQ(ptt_arming_check(s, t0 + Millis(190), c.mode), ArmingAction::None) << "once per hold";
    }
    got.push_back(ptt_arming_signal(s, false, t0 + Millis(c.release_at_ms), c.mode));
    EXPECT_EQ(got, c.expected) << settings::debug_name(c.mode) << " release at " << c.release_at_ms;
    // Whatever the mode, a release leaves the state idle, ready for the next hold.
    EXPECT_FALSE(s.armed);
    EXPECT_FALSE(s.deadline);
  }
}

TEST(PttArming, ARepeatBeforeTheDeadlineKeepsItAndTheWaitIsShortOnlyWhilePending) {
  Instant t0{};
  PttArming s;
  EXPECT_FALSE(ptt_arming_wait_until(s, t0));
  ptt_arming_signal(s, true, t0, TriggerMode::Ptt);
  // While a deadline is pending the next check is 20 ms from now: 5 + 20 = 25 ms. When idle or
  // already armed there is no wake-up time, and the consumer can wait for the next key.
  EXPECT_EQ(ptt_arming_wait_until(s, t0 + Millis(5)), t0 + Millis(25));
  EXPECT_EQ(ptt_arming_signal(s, true, t0 + Millis(100), TriggerMode::Ptt), ArmingAction::None);
  // A key repeat that arrives at or after the deadline arms by itself, without waiting for the
  // next check. The one at 100 ms neither arms nor moves the deadline.
  EXPECT_EQ(ptt_arming_signal(s, true, t0 + Millis(150), TriggerMode::Ptt), ArmingAction::ArmPtt);
  EXPECT_FALSE(ptt_arming_wait_until(s, t0 + Millis(150)));
}

// A hold armed in push-to-talk is released as one even when the mode changed meanwhile (the
// session would otherwise keep recording), and a hold armed in toggle is not released.
TEST(PttArming, TheReleaseFollowsTheModeTheHoldArmedIn) {
  Instant t0{};
  PttArming s;
  ptt_arming_signal(s, true, t0, TriggerMode::Ptt);
  ASSERT_EQ(ptt_arming_check(s, t0 + Millis(150), TriggerMode::Ptt), ArmingAction::ArmPtt);
  // The mode passed at release is Toggle, but the hold remembers that it armed as Ptt. The second
  // hold is the mirror case: armed by Toggle at exactly 150 ms (500 to 650), it releases nothing
  // under Ptt.
  EXPECT_EQ(ptt_arming_signal(s, false, t0 + Millis(400), TriggerMode::Toggle), ArmingAction::ReleasePtt);
  ptt_arming_signal(s, true, t0 + Millis(500), TriggerMode::Toggle);
  ASSERT_EQ(ptt_arming_check(s, t0 + Millis(650), TriggerMode::Toggle), ArmingAction::Toggle);
  EXPECT_EQ(ptt_arming_signal(s, false, t0 + Millis(700), TriggerMode::Ptt), ArmingAction::None);
}

TEST(InjectedKeyLedger, AnEntryMatchesOnceAndOnlyWithin500Ms) {
  InjectedKeyLedger ledger;
  Instant t0{};
  // Press and release are separate entries, so taking one direction doesn't use up the other.
  ledger.record(37, true, t0);
  ledger.record(37, false, t0);
  // The limit is exclusive: an age of exactly 500 ms has expired, while 499 ms (600 to 1099) below
  // still matches.
  EXPECT_FALSE(ledger.take(37, true, t0 + Millis(500))) << "expired";
  ledger.record(37, true, t0 + Millis(600));
  EXPECT_FALSE(ledger.take(38, true, t0 + Millis(601)));
  // The new entry is a press and doesn't match a release, and the release recorded at 0 is 601 ms
  // old by now.
  EXPECT_FALSE(ledger.take(37, false, t0 + Millis(601)));
  EXPECT_TRUE(ledger.take(37, true, t0 + Millis(1099)));
  EXPECT_FALSE(ledger.take(37, true, t0 + Millis(1099))) << "consumed";
}

}  // namespace
}  // namespace duz::desktop
