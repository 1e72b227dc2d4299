// The GTK host's global shortcuts on a private X server: a held chord reports one press and
// its release on the main loop; a chord another client holds, or one that does not parse, is
// refused with a text naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "framework/gtk/global_shortcuts.hpp"
#include "util/linux/x11_grab.hpp"

#include <X11/keysym.h>
#include <gtk/gtk.h>

namespace duz::framework::gtk {
namespace {

// Shortcut states arrive while the default main context is iterated, so tests wait with pump
// instead of sleeping.
class Shortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
  // Iterates the main loop until `done` holds or `limit` passes.
  template <typename Pred>
  bool pump(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The iteration does not block, so the deadline is checked even when no event comes.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    // Asked once more, so a condition met by the last iteration still counts.
    return done();
  }
};

TEST_F(Shortcuts, AHeldChordReportsOnePressThenItsRelease) {
  auto service = make_global_shortcuts();
  ASSERT_TRUE(service);
  // Filled by the callback on this thread while pump runs; the xdotool thread never touches it.
  std::vector<ShortcutState> states;
  ASSERT_TRUE(service->register_shortcut("Ctrl+Alt+K", [&](ShortcutState s) { states.push_back(s); }));
  EXPECT_TRUE(service->is_registered("Ctrl+Alt+K"));
  // std::system blocks until the keys are up, so it gets a thread of its own while this one keeps
  // the loop turning.
  std::thread keys([] { (void)std::system("xdotool keydown ctrl+alt+k sleep 0.6 keyup k keyup alt keyup ctrl"); });
  EXPECT_TRUE(pump([&] { return states.size() >= 2; }));
  keys.join();
  // The condition never holds, so the loop runs the full 300 ms and a repeated press would show up
  // as an extra state.
  pump([] { return false; }, std::chrono::milliseconds(300));  // nothing more arrives
  EXPECT_EQ(states, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
  ASSERT_TRUE(service->unregister_all());
  EXPECT_FALSE(service->is_registered("Ctrl+Alt+K"));
}

TEST_F(Shortcuts, RefusalsNameTheChord) {
  auto service = make_global_shortcuts();
  ASSERT_TRUE(service);
  ::Display* other = XOpenDisplay(nullptr);
  // A second connection counts as another client to the X server, which is what makes the two
  // grabs conflict.
  ASSERT_TRUE(other);
  XGrabKey(other, XKeysymToKeycode(other, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  // The grab must have reached the server before the service asks for the same chord.
  XSync(other, False);
  auto taken = service->register_shortcut("Ctrl+Alt+J", [](ShortcutState) {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "The shortcut \"Ctrl+Alt+J\" is already taken by another program");
  // This one fails on its text alone: the error quotes both the unknown part and the whole chord.
  auto unknown = service->register_shortcut("Ctrl+Frobnicate", [](ShortcutState) {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown key \"Frobnicate\" in the shortcut \"Ctrl+Frobnicate\"");
  XCloseDisplay(other);
}

TEST(ChordText, ModifiersAndKeysInAnyCase) {
  struct Case {
    const char* text;
    unsigned int modifiers;
    KeySym key;
  };
  // Super, Meta and Win all fold into the one Mod4Mask bit. In "Ctrl++" the first plus separates
  // and the second is the key, and spaces around the parts are ignored.
  for (const auto& c : {Case{"Ctrl+Alt+K", ControlMask | Mod1Mask, XK_k}, Case{"control+shift+f5", ControlMask | ShiftMask, XK_F5},
                        Case{"CmdOrCtrl+Space", ControlMask, XK_space}, Case{"Super+Meta+Win+a", Mod4Mask, XK_a},
                        Case{"Ctrl++", ControlMask, XK_plus}, Case{" Alt + x ", Mod1Mask, XK_x}}) {
    auto chord = x11grab::parse_chord(c.text);
    // Stops here on failure, as the lines below dereference the chord.
    ASSERT_TRUE(chord) << c.text << ": " << chord.error();
    EXPECT_EQ(chord->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(chord->keysym, c.key) << c.text;
  }
  // The last part is taken as the key and those before it as modifiers, so the position of an
  // unknown word decides which message appears.
  EXPECT_EQ(x11grab::parse_chord("Hyper+K").error(), "Unknown modifier \"Hyper\" in the shortcut \"Hyper+K\"");
  EXPECT_EQ(x11grab::parse_chord("Ctrl+Nothing").error(), "Unknown key \"Nothing\" in the shortcut \"Ctrl+Nothing\"");
}

}  // namespace
}  // namespace duz::framework::gtk
