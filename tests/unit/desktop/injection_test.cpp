// The delivery sequence and the probe job over the scripted platform: the order of the calls,
// what is refused before the clipboard is touched, and the texts.
#include <gtest/gtest.h>

#include "desktop/injection.hpp"
#include "fake_desktop.hpp"
#include "util/log.hpp"

namespace duz::desktop {
namespace {

using core::services::delivery_target::Foreground;
using core::services::delivery_target::StartTarget;
using core::services::delivery_target::Window;
using Calls = std::vector<std::string>;

// rfind with position 0 is a starts-with test, needed because the recorded calls carry the text
// after a colon.
bool touches_clipboard(const Calls& calls) {
  for (const auto& c : calls)
    if (c.rfind("stage_clipboard_text", 0) == 0 || c.rfind("schedule_clipboard_restore", 0) == 0) return true;
  return false;
}

TEST(InjectText, PastesIntoTheWindowThatStillHoldsTheForeground) {
  fakes::FakeInjection p;
  // The scripted answers to foreground_window, taken in order. With a Window destination the first
  // one is used at send time.
  p.foregrounds = {1234};
  log::ScopedLogCapture logs;
  auto outcome = inject_text(p, "olá, avó", Window{1234});
  EXPECT_EQ(outcome.kind, InjectOutcome::Kind::Delivered);
  // The order matters. Held modifiers are released first so they can't mix with the paste chord,
  // the class and integrity checks come before the clipboard is changed, and the foreground is
  // read after staging, right before the chord, to keep the gap in which it could move small.
  EXPECT_EQ(p.calls.all(), (Calls{"release_held_modifiers", "class_never_receives_text:1234",
                                  "runs_at_higher_integrity:1234", "stage_clipboard_text:olá, avó",
                                  "foreground_window=1234", "send_paste_chord",
                                  "schedule_clipboard_restore:olá, avó"}));
  // Characters are counted, not bytes: the text has 8 characters but 10 bytes in UTF-8, as á and ó
  // take two each.
  EXPECT_TRUE(logs.contains("inject: delivered by paste (8 chars)", log::Level::Info));
}

TEST(InjectText, RefusalsBeforeStagingLeaveTheClipboardAlone) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeInjection&)> script;
    core::services::DeliveryTarget target;
    std::string text;
  };
  // One row for each reason to refuse early. A Foreground target has to find a window first, while
  // Window{7} names it and goes straight to the class and integrity checks.
  std::vector<Case> cases = {
      {"no foreground", [](auto& p) { p.foregrounds = {std::nullopt}; }, Foreground{}, "no window holds the foreground"},
      {"refused class", [](auto& p) { p.refused_classes = {7}; }, Window{7}, "its window class never receives dictated text"},
      {"higher integrity", [](auto& p) { p.integrity = Integrity::Higher; }, Window{7},
       "it runs at a higher integrity level than we do"},
  };
  for (const auto& c : cases) {
    fakes::FakeInjection p;
    c.script(p);
    log::ScopedLogCapture logs;
    auto outcome = inject_text(p, "x", c.target);
    ASSERT_EQ(outcome.kind, InjectOutcome::Kind::Refused) << c.name;
    EXPECT_EQ(outcome.refusal->text(), c.text) << c.name;
    // The user's clipboard must be neither replaced nor scheduled for a restore, since nothing was
    // staged.
    EXPECT_FALSE(touches_clipboard(p.calls.all())) << c.name;
    EXPECT_TRUE(logs.contains("inject aborted: " + c.text, log::Level::Info)) << c.name;
  }
}

TEST(InjectText, AnUndeterminedIntegrityAndNoRequiredForegroundLetTheDeliveryGoOn) {
  fakes::FakeInjection p;
  // Only a result of Higher refuses; a level that could not be read lets the paste go ahead.
  p.integrity = Integrity::Undetermined;
  p.foregrounds = {7};
  EXPECT_EQ(inject_text(p, "x", Window{7}).kind, InjectOutcome::Kind::Delivered);
  fakes::FakeInjection q;
  // The same missing foreground is refused in the "no foreground" row above. It passes here
  // because this platform doesn't require one.
  q.require_foreground = false;
  q.foregrounds = {std::nullopt};
  EXPECT_EQ(inject_text(q, "x", Foreground{}).kind, InjectOutcome::Kind::Delivered);
}

TEST(InjectText, AForegroundThatMovedAfterStagingIsRefusedAndTheClipboardRestored) {
  struct Case {
    std::optional<WindowHandle> now;
    std::string text;
  };
  // The window passes the early checks, the text is staged, and then the foreground read at send
  // time is not 1234: either no window at all or 5678.
  for (const auto& c : {Case{std::nullopt, "foreground changed between probe and send (1234 -> None)"},
                        Case{5678, "foreground changed between probe and send (1234 -> Some(5678))"}}) {
    fakes::FakeInjection p;
    p.foregrounds = {c.now};
    auto outcome = inject_text(p, "x", Window{1234});
    ASSERT_EQ(outcome.kind, InjectOutcome::Kind::Refused);
    EXPECT_EQ(outcome.refusal->text(), c.text);
    auto calls = p.calls.all();
    // Staging has already replaced the clipboard, so this refusal must end with a restore, and no
    // keys may be sent to the wrong window.
    EXPECT_EQ(calls.back(), "schedule_clipboard_restore:x");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "send_paste_chord"), 0);
  }
}

TEST(InjectText, TheForegroundIsCheckedAgainAtSendTimeWithoutADestination) {
  fakes::FakeInjection p;
  // Without a destination the foreground is read twice, and the class check is repeated for the
  // second window. Window 7 passes, the text is staged, then 9 is refused.
  p.foregrounds = {7, 9};  // 7 when the job starts, 9 (a refused class) at send time
  p.refused_classes = {9};
  auto outcome = inject_text(p, "x", Foreground{});
  ASSERT_EQ(outcome.kind, InjectOutcome::Kind::Refused);
  EXPECT_EQ(outcome.refusal->text(), "its window class never receives dictated text");
  EXPECT_EQ(p.calls.all().back(), "schedule_clipboard_restore:x");
}

TEST(InjectText, StagingAndChordFailures) {
  fakes::FakeInjection staging;
  staging.foregrounds = {7};
  // A failed staging ends the delivery as a refusal, because no key has been sent and nothing can
  // have reached the window.
  staging.staging = tl::unexpected(std::string("busy"));
  log::ScopedLogCapture logs;
  auto refusedOutcome = inject_text(staging, "x", Window{7});
  EXPECT_EQ(refusedOutcome.refusal->text(), "clipboard unavailable after retries (busy)");
  EXPECT_TRUE(logs.contains("inject aborted: clipboard unavailable after retries (busy)", log::Level::Warn));
  EXPECT_EQ(staging.calls.all().back(), "stage_clipboard_text:x") << "no restore: staging scheduled the clear";

  fakes::FakeInjection chord;
  chord.foregrounds = {7};
  chord.chord = tl::unexpected(std::string("paste chord: SendInput sent 2/4"));
  auto outcome = inject_text(chord, "x", Window{7});
  // Two of the four key events went out, so the text may or may not have arrived. The result is
  // therefore neither Delivered nor Refused, and the previous clipboard text is still restored.
  EXPECT_EQ(outcome.kind, InjectOutcome::Kind::Uncertain);
  EXPECT_EQ(outcome.message, "paste chord failed: paste chord: SendInput sent 2/4");
  EXPECT_EQ(chord.calls.all().back(), "schedule_clipboard_restore:x");
  EXPECT_TRUE(logs.contains("inject failed, outcome uncertain: paste chord failed:", log::Level::Warn));
}

TEST(InjectText, AStartTargetWaits30MsAndIsRefocusedEvenWhenItFailsToTakeTheFocus) {
  fakes::FakeInjection p;
  p.foregrounds = {42};
  TextTarget target{42, 1, 2, "Editor"};
  EXPECT_EQ(inject_text(p, "x", StartTarget{target}).kind, InjectOutcome::Kind::Delivered);
  auto calls = p.calls.all();
  // The pause and the refocus come before the normal sequence, so the later checks and the
  // send-time foreground read see the window that was brought back.
  EXPECT_EQ(calls[0], "pause_for:30");
  EXPECT_EQ(calls[1], "refocus_window:42");
  EXPECT_EQ(calls[2], "release_held_modifiers");
}

TEST(ProbeTargetBlocking, CallsInOrderAndDropsWhatLiesInOurWindows) {
  TextTarget dashboard_field{100, 1, 2, "Search"};
  TextTarget start{300, 1, 2, "Editor"};
  struct Case {
    const char* name;
    tl::expected<TextTarget, std::string> probe;
    std::optional<TextTarget> start;
    bool alive;
    std::optional<WindowHandle> foreground;
    std::vector<WindowHandle> refused;
    bool has_target, start_alive, accepts;
  };
  // Window 100 is the dashboard and 200 the pill. A focused field in 100 is dropped as a target,
  // yet 100 still counts as a foreground that accepts text. No foreground, or one of a refused
  // class, does not accept text.
  std::vector<Case> cases = {
      {"caret in the dashboard is dropped", dashboard_field, std::nullopt, true, 100, {}, false, false, true},
      {"a target elsewhere stays", TextTarget{300, 1, 2, "x"}, start, true, 300, {}, true, true, true},
      {"a start target in the pill is not refocusable", tl::unexpected(std::string("no")),
       TextTarget{200, 1, 2, "x"}, true, 300, {}, false, false, true},
      {"a dead start target", tl::unexpected(std::string("no")), start, false, std::nullopt, {}, false, false, false},
      {"a refused foreground", tl::unexpected(std::string("no")), std::nullopt, true, 300, {300}, false, false, false},
  };
  for (const auto& c : cases) {
    fakes::FakeInjection p;
    p.probe = c.probe;
    p.alive = c.alive;
    p.foregrounds = {c.foreground};
    p.refused_classes = c.refused;
    auto report = probe_target_blocking(p, 200, {100}, {100, 200}, c.start);
    EXPECT_EQ(report.target.has_value(), c.has_target) << c.name;
    EXPECT_EQ(report.start_target_alive, c.start_alive) << c.name;
    EXPECT_EQ(report.foreground, c.foreground) << c.name;
    EXPECT_EQ(report.foreground_accepts_text, c.accepts) << c.name;
    auto calls = p.calls.all();
    EXPECT_EQ(calls.front(), "probe_focused_text_target:200") << c.name;
    // The pill's own window is ruled out by its handle before the platform is asked, which is why
    // the report says "not alive" although the fake would answer that it is.
    if (c.start && c.start->hwnd == 200) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "target_still_alive:200"), 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace duz::desktop
