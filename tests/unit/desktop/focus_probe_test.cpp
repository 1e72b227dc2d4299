// The focus probe's rules over a scripted window system and accessibility tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "desktop/focus_probe.hpp"
#include "fake_desktop.hpp"

namespace duz::desktop {
namespace {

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
  fakes::FakeFocus f;
  EXPECT_EQ(probe_text_target(f, 5).error(), "No active window found");
  f.foreground = 5;
  EXPECT_EQ(probe_text_target(f, 5).error(), "The voice widget is focused, not a text field");
  EXPECT_EQ(f.calls.all().size(), 2u) << "the widget is refused without asking the accessibility tree";
  f.owner.reset();
  EXPECT_EQ(probe_text_target(f, 6).error(), "Could not inspect the active window");
  f.owner = WindowOwner{0x800000, 99};
  f.node = tl::unexpected(std::string("no accessibility bus"));
  EXPECT_EQ(probe_text_target(f, 6).error(), "The active window does not expose an editable text cursor");
  f.node = std::optional<AccessibleNode>{};
  EXPECT_EQ(probe_text_target(f, 6).error(), "The active window does not expose an editable text cursor");
}

TEST(FocusProbe, NodeRules) {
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
    f.foreground = 9;
    f.node = std::optional<AccessibleNode>(c.node);
    auto got = probe_text_target(f, 5);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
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
  EXPECT_EQ(poll.probe(5), message);
  EXPECT_EQ(asked(), V{}) << "nothing changed: nothing is asked but the foreground";

  struct Step {
    const char* what;
    std::function<void()> change;
    V asked;
  };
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
    EXPECT_EQ(got->hwnd, *f.foreground) << step.what;
    EXPECT_EQ(asked(), step.asked) << step.what;
  }

  // A focus that moved to a label is reported, and refused as a fresh probe refuses it.
  f.node = std::optional<AccessibleNode>{};
  *f.changes += 1;
  EXPECT_EQ(poll.probe(5).error(), kNotEditable);
  EXPECT_EQ(poll.probe(5).error(), kNotEditable);
  EXPECT_EQ(asked(), V{"focused_node:4242"}) << "\"nothing focused\" is an answer too";

  // Errors are never given again, and the pill in front asks nothing.
  f.node = tl::unexpected(std::string("the focused application did not answer within 1 s"));
  *f.changes += 1;
  EXPECT_EQ(poll.probe(5).error(), kNotEditable);
  f.node = std::optional<AccessibleNode>(entry());
  EXPECT_EQ(poll.probe(5), (TextTarget{10, 0x400000, 4242, "Message"}));
  EXPECT_EQ(asked(), (V{"focused_node:4242", "focused_node:4242"}));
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

}  // namespace
}  // namespace duz::desktop
