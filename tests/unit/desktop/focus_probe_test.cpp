// The focus probe's rules over a scripted window system and accessibility tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "desktop/focus_probe.hpp"
#include "fake_desktop.hpp"

namespace duz::desktop {
namespace {

// The baseline that the probe accepts; tests change single fields of it. The fields not set here
// keep their defaults, which count as enabled and writable.
AccessibleNode entry() {
  AccessibleNode n;
  n.name = "Message";
  n.kind = ControlKind::Edit;
  n.has_text = true;
  n.has_caret = true;
  n.has_editable_text = true;
  return n;
}

TEST(FocusProbe, WindowLevelRefusals) {
  // One fake is taken through the checks in the order the probe makes them: foreground window,
  // widget, owner, then accessible node. Each step repairs what stopped the previous one.
  fakes::FakeFocus f;
  EXPECT_EQ(probe_text_target(f, 5).error(), "No active window found");
  f.foreground = 5;
  EXPECT_EQ(probe_text_target(f, 5).error(), "The voice widget is focused, not a text field");
  // Two probes made two calls, one foreground question each, so neither the owner nor the tree was
  // asked.
  EXPECT_EQ(f.calls.all().size(), 2u) << "the widget is refused without asking the accessibility tree";
  f.owner.reset();
  // The second argument is the widget's window. Passing 6 turns window 5 into an ordinary one, and
  // the probe gets as far as the missing owner.
  EXPECT_EQ(probe_text_target(f, 6).error(), "Could not inspect the active window");
  f.owner = WindowOwner{0x800000, 99};
  // The fake's node has three states: an error, an empty optional for nothing focused, and a node.
  // The first two end in the same refusal.
  f.node = tl::unexpected(std::string("no accessibility bus"));
  EXPECT_EQ(probe_text_target(f, 6).error(), "The active window does not expose an editable text cursor");
  f.node = std::optional<AccessibleNode>{};
  EXPECT_EQ(probe_text_target(f, 6).error(), "The active window does not expose an editable text cursor");
}

TEST(FocusProbe, NodeRules) {
  // Each row starts from a fresh entry(), so no change carries over into another row.
  auto with = [](auto change) {
    AccessibleNode n = entry();
    change(n);
    return n;
  };
  struct Case {
    const char* name;
    AccessibleNode node;
    bool accepted;
  };
  // The kind decides how much proof is needed. An edit control passes even without any interface
  // and a document without a caret, but another kind needs editable text, which the label and the
  // plain control lack. Being read-only or disabled overrules the kind. The last row is refused
  // because its native window is 5, the widget's own, although window 9 is in front.
  std::vector<Case> cases = {
      {"an entry with a caret", entry(), true},
      {"read-only", with([](auto& n) { n.read_only = true; }), false},
      {"disabled", with([](auto& n) { n.enabled = false; }), false},
      {"a document without a caret", with([](auto& n) { n.kind = ControlKind::Document, n.has_caret = false; }), true},
      {"a read-only document", with([](auto& n) { n.kind = ControlKind::Document, n.has_caret = false, n.read_only = true; }),
       false},
      {"another control with editable text", with([](auto& n) { n.kind = ControlKind::Other, n.has_text = false, n.has_caret = false; }),
       true},
      {"a label", with([](auto& n) { n.kind = ControlKind::Other, n.has_editable_text = false, n.read_only = true; }), false},
      {"an edit control without interfaces", with([](auto& n) { n.has_text = n.has_caret = n.has_editable_text = false; }), true},
      {"a plain control", with([](auto& n) { n.kind = ControlKind::Other, n.has_text = n.has_caret = n.has_editable_text = false; }),
       false},
      {"our widget's node", with([](auto& n) { n.has_caret = false, n.native_window = 5; }), false},
  };
  for (const auto& c : cases) {
    fakes::FakeFocus f;
    // Window 9 is not the widget, so any refusal below comes from the node and not from the window
    // checks.
    f.foreground = 9;
    f.node = std::optional<AccessibleNode>(c.node);
    auto got = probe_text_target(f, 5);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    // A refused row holds an error, and dereferencing it would be undefined.
    if (got) {
      EXPECT_EQ(*got, (TextTarget{9, 0x400000, 4242, "Message"})) << c.name;
    }
  }
}

TEST(FocusProbe, Names) {
  struct Case {
    std::optional<std::string> name;
    std::string shown;
  };
  // A non-breaking space counts as blank like an ordinary one. Blanks matter only for telling
  // whether a name is empty: "  Subject" is shown with its leading spaces.
  for (const auto& c : {Case{std::nullopt, "Active text field"}, Case{"", "Active text field"},
                        Case{" \u00a0 ", "Active text field"}, Case{"  Subject", "  Subject"}}) {
    AccessibleNode n = entry();
    n.name = c.name;
    EXPECT_EQ(target_name(n), c.shown);
  }
}

// The poller's probe asks the owner once per foreground window and the accessibility tree again
// only when the platform counted a change, the answer got old, or the last one was an error;
// every answer is the one a fresh probe would give.
TEST(PollingProbe, AsksAgainOnlyWhenSomethingMayHaveChanged) {
  fakes::FakeFocus f;
  auto clock = std::make_shared<FakeClock>();
  PollingProbe poll(f, clock);
  f.foreground = 9;
  f.node = std::optional<AccessibleNode>(entry());
  f.changes = 1;
  // Returns the calls made since the last look and empties the log, so each step is judged by its
  // own questions. The foreground question is left out because every probe asks it.
  auto asked = [&] {
    auto all = f.calls.all();
    f.calls.clear();
    std::vector<std::string> out;
    for (auto& c : all)
      if (c != "foreground_window") out.push_back(c);
    return out;
  };
  using V = std::vector<std::string>;
  const TextTarget message{9, 0x400000, 4242, "Message"};

  EXPECT_EQ(poll.probe(5), message);
  EXPECT_EQ(asked(), (V{"window_owner", "focused_node:4242"}));
  clock->advance(std::chrono::milliseconds(300));
  // The count is still 1 and 300 ms is well inside the reuse limit, so the stored answer is given
  // again.
  EXPECT_EQ(poll.probe(5), message);
  EXPECT_EQ(asked(), V{}) << "nothing changed: nothing is asked but the foreground";

  struct Step {
    const char* what;
    std::function<void()> change;
    V asked;
  };
  // The steps build on each other and must stay in this order. A new count renews only the node,
  // while age or another window renews the owner too. With no count available every probe asks for
  // the node, and the first probe after counting returns asks once more, since the stored answer
  // has no count to compare with.
  std::vector<Step> steps = {
      {"a reported change", [&] { *f.changes += 1; }, {"focused_node:4242"}},
      {"the reuse limit", [&] { clock->advance(kPollReuseLimit); }, {"window_owner", "focused_node:4242"}},
      {"another foreground window", [&] { f.foreground = 10; }, {"window_owner", "focused_node:4242"}},
      {"a platform that cannot tell", [&] { f.changes.reset(); }, {"focused_node:4242"}},
      {"... twice", [] {}, {"focused_node:4242"}},
      {"it can tell again", [&] { f.changes = 7; }, {"focused_node:4242"}},
      {"... and nothing changed", [] {}, {}},
  };
  for (const auto& step : steps) {
    step.change();
    auto got = poll.probe(5);
    ASSERT_TRUE(got) << step.what;
    // After the switch to window 10 the answer must name that window, not the stored target for
    // window 9.
    EXPECT_EQ(got->hwnd, *f.foreground) << step.what;
    EXPECT_EQ(asked(), step.asked) << step.what;
  }

  // A focus that moved to a label is reported, and refused as a fresh probe refuses it.
  f.node = std::optional<AccessibleNode>{};
  *f.changes += 1;
  // The refusal is requested twice, yet the log below shows one question: an empty answer is
  // stored just as a target is.
  EXPECT_EQ(poll.probe(5).error(), kNotEditable);
  EXPECT_EQ(poll.probe(5).error(), kNotEditable);
  EXPECT_EQ(asked(), V{"focused_node:4242"}) << "\"nothing focused\" is an answer too";

  // Errors are never given again, and the pill in front asks nothing.
  f.node = tl::unexpected(std::string("the focused application did not answer within 1 s"));
  *f.changes += 1;
  EXPECT_EQ(poll.probe(5).error(), kNotEditable);
  f.node = std::optional<AccessibleNode>(entry());
  // The count has not moved since the error, so a stored answer would have been reused here; the
  // second question in the log shows that the error was not stored.
  EXPECT_EQ(poll.probe(5), (TextTarget{10, 0x400000, 4242, "Message"}));
  EXPECT_EQ(asked(), (V{"focused_node:4242", "focused_node:4242"}));
  // The widget in front and a missing foreground window are both refused before the owner is
  // asked, so the two owner questions counted below both belong to window 11.
  f.foreground = 5;
  EXPECT_EQ(poll.probe(5).error(), kWidgetFocused);
  f.foreground.reset();
  EXPECT_EQ(poll.probe(5).error(), kNoActiveWindow);
  f.owner.reset();
  f.foreground = 11;
  EXPECT_EQ(poll.probe(5).error(), kCannotInspect);
  EXPECT_EQ(poll.probe(5).error(), kCannotInspect);
  EXPECT_EQ(asked(), (V{"window_owner", "window_owner"})) << "an owner that cannot be read is asked for again";
}

// Between probes the poller waits for a change only where nothing but a reported change can
// alter the answer, and only on a platform that hears the foreground move.
TEST(PollingProbe, WaitsForAReportedChangeOnlyAfterARefusalNothingElseCanAlter) {
  fakes::FakeFocus f;
  auto clock = std::make_shared<FakeClock>();
  f.clock = clock;
  f.hears = true;
  PollingProbe poll(f, clock);
  f.changes = 1;
  using V = std::vector<std::string>;
  const Millis period{300};
  // What the poller's wait asked the platform to wait for (a stop already set ends the rest).
  auto waited = [&] {
    // The flag is set before the wait, so the test never sits through the 300 ms period; what
    // counts is only the request the poller makes to the platform.
    WorkerStopFlag stopped;
    stopped.stop();
    poll.wait(period, stopped);
    std::vector<std::string> out;
    for (auto& c : f.calls.all())
      if (c.rfind("wait_for_change", 0) == 0) out.push_back(c);
    f.calls.clear();
    return out;
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    V waits;  // what the platform was asked to wait for
  };
  // The cases run in order on one poller and inherit its state. An empty list means that the
  // platform was not asked to wait. The full limit is 10,000 ms and runs from the moment the tree
  // was asked, so 4 s later 6,000 ms are left. The widget in front and a missing window need no
  // such question, so their limit is whole again.
  const std::vector<Case> cases = {
      {"a target is announced again each period",
       [&] {
         f.foreground = 9;
         f.node = std::optional<AccessibleNode>(entry());
       },
       {}},
      {"a control that takes no text, counted by the platform: until a report, at most the reuse limit",
       [&] {
         f.node = std::optional<AccessibleNode>{};
         *f.changes += 1;
       },
       {"wait_for_change:10000"}},
      {"nothing focused, asked again 4 s later: the limit counts from the question",
       [&] { clock->advance(std::chrono::seconds(4)); },
       {"wait_for_change:6000"}},
      {"the pill in front", [&] { f.foreground = 5; }, {"wait_for_change:10000"}},
      {"no foreground window", [&] { f.foreground.reset(); }, {"wait_for_change:10000"}},
      {"an owner that cannot be read may be readable soon",
       [&] {
         // Window 11 is new to the poller, so its owner has to be asked for and the failure is
         // seen; an owner stored for an earlier window cannot hide it.
         f.foreground = 11;
         f.owner.reset();
       },
       {}},
      {"an error of the platform is asked again",
       [&] {
         // With the owner readable again the probe gets past that check, so this case tests the
         // node's error alone.
         f.owner = WindowOwner{0x400000, 4242};
         f.node = tl::unexpected(std::string("the focused application did not answer within 1 s"));
       },
       {}},
      {"a platform that counts no reports",
       [&] {
         f.node = std::optional<AccessibleNode>{};
         f.changes.reset();
       },
       {}},
  };
  for (const auto& c : cases) {
    // The probe has to run between the change and the wait, because the wait is chosen from the
    // poller's latest answer.
    c.arrange();
    (void)poll.probe(5);
    // Drops the probe's own calls, so that only what the wait asks for is left in the log.
    f.calls.clear();
    EXPECT_EQ(waited(), c.waits) << c.what;
  }
  // A platform that cannot hear the foreground move leaves the wait to the period.
  f.hears = false;
  f.foreground.reset();
  (void)poll.probe(5);
  f.calls.clear();
  EXPECT_EQ(waited(), V{"wait_for_change:10000"});
}

}  // namespace
}  // namespace duz::desktop
