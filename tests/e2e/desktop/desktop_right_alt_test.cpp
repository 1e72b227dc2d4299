// The Right Alt hook against a private X server, next to the Alt+Shift+Z hook that the program
// always runs and the Ctrl+Win hook: keys typed as a user types them (XTest events we did not
// note as ours), the hook's signals followed through its consumer, the GTK3 target logging
// what reaches it. Each case runs with the server's plain keymap (Right Alt is Alt_R) and with
// Right Alt as AltGr (ISO_Level3_Shift, as in the layouts that type with it). Once installed a
// hook stays for the process, so these tests have their own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/hotkey.hpp"
#include "desktop/keyboard_hooks.hpp"
#include "fake_desktop.hpp"
#include "target_window.hpp"
#include "desktop/linux/keyboard_hook_threads.hpp"
#include "desktop/linux/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace duz::desktop::x11 {
namespace {

Connection& conn() { return **thread_connection(); }

struct Hooks {
  std::shared_ptr<fakes::FakeHotkeyActions> actions = std::make_shared<fakes::FakeHotkeyActions>();
  std::atomic<int> paste_signals{0};
};

Hooks& hooks() {
  static Hooks* h = [] {
    auto* h = new Hooks;
    auto [tx, rx] = channel<bool>();
    auto receiver = std::make_shared<Receiver<bool>>(std::move(rx));
    std::thread([receiver, actions = h->actions] { right_alt_thread(std::move(*receiver), actions); }).detach();
    std::atomic<int> ready{0};
    std::thread([tx = std::move(tx), &ready] {
      run_keyboard_hook(HookKind::RightAlt, [tx](bool d) { (void)tx.send(d); }, system_clock(), [&](bool) { ready++; });
    }).detach();
    std::thread([h, &ready] {
      run_keyboard_hook(HookKind::PasteLast, [h](bool) { h->paste_signals++; }, system_clock(), [&](bool) { ready++; });
    }).detach();
    // The Ctrl+Win hook too, as after a switch from Ctrl+Win to Right Alt: it sees every key raw.
    std::thread([&ready] {
      run_keyboard_hook(HookKind::CtrlWin, [](bool) {}, system_clock(), [&](bool) { ready++; });
    }).detach();
    eventually([&] { return ready.load() == 3; });
    return h;
  }();
  return *h;
}

// One key event as a user's: XTest, not in our ledger.
void typed(KeyCode code, bool down) {
  XTestFakeKeyEvent(conn().display(), code, down ? True : False, CurrentTime);
  XSync(conn().display(), False);
}

struct Keymap {
  const char* name;
  const char* setxkbmap;  // arguments
  const char* right_alt_keysym;
};
const Keymap kKeymaps[] = {{"Right Alt as Alt_R", "-option ''", "Alt_R"},
                           {"Right Alt as AltGr", "-option '' -option lv3:ralt_switch", "ISO_Level3_Shift"}};

// Sets the keymap and checks that Right Alt now types the keysym the case is about.
void use_keymap(const Keymap& k) {
  ASSERT_EQ(std::system((std::string("setxkbmap ") + k.setxkbmap).c_str()), 0) << k.name;
  auto codes = key_codes(conn());
  ASSERT_NE(codes.right_alt, 0);
  ASSERT_TRUE(eventually([&] {
    XSync(conn().display(), False);
    XEvent e;
    while (XPending(conn().display())) XNextEvent(conn().display(), &e);  // MappingNotify refreshes Xlib's copy
    const char* name = XKeysymToString(XkbKeycodeToKeysym(conn().display(), codes.right_alt, 0, 0));
    return name && std::string(name) == k.right_alt_keysym;
  })) << k.name;
}

// The target has seen typed keys, so what it did not log really did not reach it.
void expect_target_still_types(const Target& target) {
  KeyCode a = XKeysymToKeycode(conn().display(), XK_a);
  typed(a, true);
  typed(a, false);
  EXPECT_TRUE(eventually([&] { return target.logged("key press a"); }));
}

TEST(RightAlt, AHoldIsSwallowedAndSignalledOncePressedAndOnceReleased) {
  auto& h = hooks();
  for (const auto& k : kKeymaps) {
    SCOPED_TRACE(k.name);
    use_keymap(k);
    Target target;
    ASSERT_TRUE(target.focused(conn()));
    auto codes = key_codes(conn());
    h.actions->calls.clear();
    typed(codes.right_alt, true);
    ASSERT_TRUE(eventually([&] { return h.actions->calls.all().size() == 2; }));
    // A second key-down while held starts nothing more (X servers drop it for a modifier key).
    typed(codes.right_alt, true);
    typed(codes.right_alt, false);
    const std::vector<std::string> expected{"hotkey:right-alt=true", "hotkey_auto_start", "hotkey:right-alt=false"};
    EXPECT_TRUE(eventually([&] { return h.actions->calls.all() == expected; }))
        << ::testing::PrintToString(h.actions->calls.all());
    // Held again: the next hold signals again.
    h.actions->calls.clear();
    typed(codes.right_alt, true);
    typed(codes.right_alt, false);
    EXPECT_TRUE(eventually([&] { return h.actions->calls.all() == expected; }))
        << ::testing::PrintToString(h.actions->calls.all());
    expect_target_still_types(target);
    EXPECT_FALSE(target.logged(k.right_alt_keysym)) << "Right Alt reached the target";
    auto map = query_keymap(conn());
    EXPECT_FALSE(key_down(map, codes.right_alt));
  }
}

TEST(RightAlt, AltGrShiftZWithTheHookRunningIsNoPasteLast) {
  auto& h = hooks();
  for (const auto& k : kKeymaps) {
    SCOPED_TRACE(k.name);
    use_keymap(k);
    Target target;
    ASSERT_TRUE(target.focused(conn()));
    auto codes = key_codes(conn());
    h.actions->calls.clear();
    int pastes = h.paste_signals.load();
    typed(codes.right_alt, true);
    typed(codes.left_shift, true);
    typed(codes.z, true);
    typed(codes.z, false);
    typed(codes.left_shift, false);
    typed(codes.right_alt, false);
    // Shift and Z typed while Right Alt is held go to the hook's grab (README): the Alt+Shift+Z
    // hook never sees them.
    const std::vector<std::string> expected{"hotkey:right-alt=true", "hotkey_auto_start", "hotkey:right-alt=false"};
    EXPECT_TRUE(eventually([&] { return h.actions->calls.all() == expected; }))
        << ::testing::PrintToString(h.actions->calls.all());
    // Alt+Shift+Z with the left Alt is still the paste-last chord.
    typed(codes.left_alt, true);
    typed(codes.left_shift, true);
    typed(codes.z, true);
    typed(codes.z, false);
    typed(codes.left_shift, false);
    typed(codes.left_alt, false);
    EXPECT_TRUE(eventually([&] { return h.paste_signals.load() == pastes + 1; }));
    expect_target_still_types(target);
    EXPECT_EQ(h.paste_signals.load(), pastes + 1) << "AltGr+Shift+Z asked for a paste";
    EXPECT_FALSE(target.logged(k.right_alt_keysym));
    auto map = query_keymap(conn());
    for (KeyCode code : {codes.right_alt, codes.left_alt, codes.left_shift, codes.z}) EXPECT_FALSE(key_down(map, code));
  }
}

TEST(RightAlt, OurOwnRightAltPassesToTheTarget) {
  auto& h = hooks();
  for (const auto& k : kKeymaps) {
    SCOPED_TRACE(k.name);
    use_keymap(k);
    Target target;
    ASSERT_TRUE(target.focused(conn()));
    auto codes = key_codes(conn());
    h.actions->calls.clear();
    for (bool down : {true, false}) {
      injected_key_ledger().record(codes.right_alt, down, system_clock()->now());
      typed(codes.right_alt, down);
    }
    EXPECT_TRUE(eventually([&] { return target.logged(std::string("key release ") + k.right_alt_keysym); }));
    EXPECT_TRUE(target.logged(std::string("key press ") + k.right_alt_keysym));
    EXPECT_TRUE(h.actions->calls.all().empty()) << ::testing::PrintToString(h.actions->calls.all());
    // The release went past the hook's grab, which had ended with the press: its note stays.
    injected_key_ledger().clear();
  }
}

}  // namespace
}  // namespace duz::desktop::x11
