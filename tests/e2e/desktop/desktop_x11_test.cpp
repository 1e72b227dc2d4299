// The desktop's X11 backends against a private X server: the target window is the GTK3
// fixture program, keys come from xdotool (XTest events we did not send, so they count as
// typed), the other clipboard owners are xclip and silent owners of our own.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "clipboard_owner.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/focus_probe.hpp"
#include "desktop/hotkey.hpp"
#include "desktop/injection.hpp"
#include "fake_desktop.hpp"
#include "target_window.hpp"
#include "desktop/linux/atspi_probe.hpp"
#include "desktop/linux/keyboard_hook_threads.hpp"
#include "desktop/linux/x11_clipboard.hpp"
#include "desktop/linux/x11_injection.hpp"
#include "desktop/linux/x11_keys.hpp"
#include "desktop/linux/x11_windows.hpp"

#include <X11/Xatom.h>

namespace duz::desktop::x11 {
namespace {

Connection& conn() { return **thread_connection(); }

// Only the presence of the variable counts, even when its value is empty, so a run without a
// window manager must leave it unset. The first test compares it with what the server itself
// reports.
bool expect_wm() { return std::getenv("DUZ_EXPECT_WM") != nullptr; }

TEST(Windows, ForegroundClassAndProcessOfTheTarget) {
  EXPECT_EQ(has_ewmh_active_window(conn()), expect_wm());
  Target target({"--class", "DuzTarget"});
  ASSERT_NE(target.window(), 0u);
  ASSERT_TRUE(target.focused(conn()));
  auto w = target.window();
  EXPECT_EQ(window_class(conn(), w), "DuzTarget");
  EXPECT_EQ(window_pid(conn(), w), static_cast<std::uint32_t>(target.pid()));
  auto base = client_resource_base(conn(), w);
  ASSERT_TRUE(base);
  // The server gives each client a base, and the client numbers its resources in the mask's bits.
  // Clearing those bits leaves the base: with a mask of 0x1fffff, window 0x240000b gives
  // 0x2400000. The base marks the client, so it helps to tell a living target from a later window.
  EXPECT_EQ(*base, w & ~conn().resource_mask());
  TextTarget t{static_cast<WindowHandle>(w), *base, static_cast<std::uint32_t>(target.pid()), "x"};
  // Only questions about windows are asked here, so a fake clipboard is enough for the stager and
  // the real one stays untouched.
  auto stager = std::make_shared<ClipboardStager>(std::make_shared<fakes::FakeClipboard>(), system_clock());
  X11Injection injection(stager, std::make_shared<AtspiFocusPlatform>(system_clock()), system_clock());
  EXPECT_TRUE(injection.target_still_alive(t));
  EXPECT_FALSE(injection.class_never_receives_text(static_cast<WindowHandle>(w)));
  EXPECT_EQ(injection.runs_at_higher_integrity(static_cast<WindowHandle>(w)), Integrity::NotHigher);
  target.kill_now();
  EXPECT_TRUE(eventually([&] { return !injection.target_still_alive(t); }));
}

// What the text-target fallback reads of a window it saw in front: owner and title, the
// title in each encoding a client may store it in, and nothing once the window is gone.
TEST(Windows, FactsOfAWitnessedWindowAndNoneOnceItIsGone) {
  Target target;
  auto w = target.window();
  ASSERT_NE(w, 0u);
  auto facts = window_facts(conn(), w);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->resource_base, client_resource_base(conn(), w));
  EXPECT_NE(facts->resource_base, 0u);
  EXPECT_EQ(facts->process_id, static_cast<std::uint32_t>(target.pid()));
  EXPECT_EQ(facts->title, "Desktop target");

  ::Display* d = conn().display();
  const Atom net_name = conn().atom("_NET_WM_NAME");
  const Atom utf8 = conn().atom("UTF8_STRING");
  // The length comes from the string's size, so bytes such as 0xff pass through unaltered and no
  // terminator is stored. The writes travel on the connection that window_facts is given, and the
  // server handles one connection's requests in order, so the read that follows sees them.
  auto store = [&](Atom property, Atom type, const std::string& bytes) {
    XChangeProperty(d, w, property, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  };
  struct Case {
    const char* name;
    std::optional<std::string> net_wm_name;  // none: deleted
    std::optional<std::string> wm_name;      // Latin-1 STRING; none: deleted
    std::optional<std::string> title;
  };
  // The byte 0xff never occurs in UTF-8, so "Ed\xff" must give no title at all, even with a good
  // WM_NAME beside it: an unreadable _NET_WM_NAME is not papered over by the older property. In
  // Latin-1, 0xe9 is é and must come back as the two bytes of UTF-8. A window with neither
  // property has an empty title, which is a different answer from none.
  const Case cases[] = {
      {"UTF-8 beyond ASCII", "Grüße — 日本語 ☕ 𝄞", std::nullopt, "Grüße — 日本語 ☕ 𝄞"},
      {"_NET_WM_NAME not UTF-8", std::string("Ed\xff"), std::string("Editor"), std::nullopt},
      {"only a Latin-1 WM_NAME", std::nullopt, std::string("caf\xe9"), "café"},
      {"no title at all", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    if (c.net_wm_name) store(net_name, utf8, *c.net_wm_name);
    else XDeleteProperty(d, w, net_name);
    if (c.wm_name) store(XA_WM_NAME, XA_STRING, *c.wm_name);
    else XDeleteProperty(d, w, XA_WM_NAME);
    auto got = window_facts(conn(), w);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->title, c.title) << c.name;
  }

  target.kill_now();
  EXPECT_TRUE(eventually([&] { return !window_facts(conn(), w); }));
  EXPECT_FALSE(window_facts(conn(), 0x7ffffff)) << "a window that does not exist";
}

TEST(Windows, TerminalsDocksAndClasslessWindowsNeverReceiveText) {
  auto stager = std::make_shared<ClipboardStager>(std::make_shared<fakes::FakeClipboard>(), system_clock());
  X11Injection injection(stager, std::make_shared<AtspiFocusPlatform>(system_clock()), system_clock());
  Target xterm({"--class", "XTerm"});
  Target dock({"--dock"});
  // This class starts with the terminal's name but is longer, so it shows that a class is not
  // refused merely for that beginning.
  Target near({"--class", "XTermish"});
  EXPECT_TRUE(injection.class_never_receives_text(static_cast<WindowHandle>(xterm.window())));
  EXPECT_TRUE(injection.class_never_receives_text(static_cast<WindowHandle>(dock.window())));
  EXPECT_FALSE(injection.class_never_receives_text(static_cast<WindowHandle>(near.window())));
  ::Window bare = XCreateSimpleWindow(conn().display(), conn().root(), 0, 0, 10, 10, 0, 0, 0);
  // The sync makes sure the window exists on the server before it is asked about, whichever
  // connection the question uses. It has no class property, and that alone must be enough to
  // refuse it.
  XSync(conn().display(), False);
  EXPECT_TRUE(injection.class_never_receives_text(static_cast<WindowHandle>(bare)));
  EXPECT_TRUE(injection.class_never_receives_text(0x7ffffff)) << "a window that does not exist";
}

TEST(Windows, ARootProcessRunsHigherForAnyoneElse) {
  EXPECT_EQ(process_runs_higher(1, 65534), ::geteuid() == 0 ? Integrity::Higher : Integrity::NotHigher);
  EXPECT_EQ(process_runs_higher(static_cast<std::uint32_t>(::getpid()), ::geteuid()), Integrity::NotHigher);
  // Linux process ids stay below 4194304, so this one cannot belong to a process. The answer must
  // then be Undetermined, not a guess in either direction.
  EXPECT_EQ(process_runs_higher(0x7ffffff0, 65534), Integrity::Undetermined);
}

// ---- hooks -------------------------------------------------------------------------------

struct Hooks {
  std::shared_ptr<fakes::FakeHotkeyActions> actions = std::make_shared<fakes::FakeHotkeyActions>();
  std::atomic<int> paste_signals{0};
  Hooks() {
    static bool started = false;
    if (started) return;
    started = true;
  }
};

// Starts the hook threads at the first call and hands the same object to later callers. The object
// is never deleted because the detached threads go on using it until the process ends. Tests
// therefore share its counters and call list, and must clear them or compare with an earlier
// value.
Hooks& hooks() {
  static Hooks* h = [] {
    auto* h = new Hooks;
    auto [tx, rx] = channel<bool>();
    // Values captured by a lambda are const inside it unless it is mutable. Going through a
    // shared_ptr leaves the receiver itself non-const, so the thread can still move it out.
    auto receiver = std::make_shared<Receiver<bool>>(std::move(rx));
    auto actions = h->actions;
    std::thread([receiver, actions] { ptt_arming_thread(std::move(*receiver), actions, system_clock()); }).detach();
    std::atomic<int> ready{0};
    std::thread([tx = std::move(tx), &ready] {
      run_keyboard_hook(HookKind::CtrlWin, [tx](bool d) { (void)tx.send(d); }, system_clock(),
                        [&](bool) { ready++; });
    }).detach();
    std::thread([h, &ready] {
      run_keyboard_hook(HookKind::PasteLast, [h](bool) { h->paste_signals++; }, system_clock(), [&](bool) { ready++; });
    }).detach();
    // Waits until both hooks have reported, so that no test types a chord before they listen. The
    // threads also refer to the local counter, which ends with this function.
    eventually([&] { return ready.load() == 2; });
    return h;
  }();
  return *h;
}

TEST(Hooks, CtrlSuperHeldArmsAndReleasesAndSuperNeverReachesTheTarget) {
  auto& h = hooks();
  Target target;
  ASSERT_TRUE(target.focused(conn()));
  h.actions->calls.clear();
  xdotool("keydown ctrl keydown super sleep 0.3 keyup super keyup ctrl");
  // The whole list is compared, so an extra, missing or misplaced call fails the test. Arming
  // comes before the capture and the start of the task, and the release reverses the armed state
  // before its own task.
  std::vector<std::string> expected{"ptt:armed=true", "capture", "ptt_start_task", "ptt:armed=false",
                                    "ptt_release_task"};
  EXPECT_TRUE(eventually([&] { return h.actions->calls.all() == expected; }))
      << ::testing::PrintToString(h.actions->calls.all());
  h.actions->calls.clear();
  // A tap of 80 ms is too short to arm, while the 300 ms hold above was long enough. The arming
  // delay has to stay between the two for both halves of this test to hold.
  xdotool("keydown ctrl keydown super sleep 0.08 keyup super keyup ctrl");
  // Something that must not happen cannot be polled for, so a fixed time passes in which a late
  // arming would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(h.actions->calls.all().empty());
  // Control_L in the log proves that the target was receiving keys, which gives the missing
  // Super_L its meaning.
  EXPECT_TRUE(target.logged("key press Control_L"));
  EXPECT_FALSE(target.logged("Super_L"));
}

// Every chord that starts push-to-talk keeps Super from the target: Ctrl with more modifiers
// held, and with Caps Lock or Num Lock on.
TEST(Hooks, SuperIsTakenWithEveryModifierBesideCtrl) {
  auto& h = hooks();
  struct Case {
    const char* name;
    const char* before;  // xdotool commands that set the lock state up
    const char* held;    // keys held beside ctrl
    const char* after;
  };
  // The held column is pasted into an xdotool command, so it may contain a further "keydown". The
  // lock keys toggle, so the same key presses in the last column switch them off again. A lock
  // left on would carry over into the next case.
  const Case cases[] = {
      {"Ctrl+Shift", "", "shift", ""},
      {"Ctrl+Alt", "", "alt", ""},
      {"Ctrl+Shift+Alt", "", "shift keydown alt", ""},
      {"Ctrl with AltGr", "", "ISO_Level3_Shift", ""},
      {"Ctrl with Caps Lock on", "key Caps_Lock", "", "key Caps_Lock"},
      {"Ctrl with Num Lock on", "key Num_Lock", "", "key Num_Lock"},
      {"Ctrl+Alt with both locks on", "key Caps_Lock key Num_Lock", "alt", "key Caps_Lock key Num_Lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target target;
    ASSERT_TRUE(target.focused(conn()));
    if (*c.before) xdotool(c.before);
    h.actions->calls.clear();
    std::string held = *c.held ? std::string(" keydown ") + c.held : "";
    std::string released = *c.held ? std::string(" keyup ") + c.held : "";
    // The generic rule only puts "keyup" in front of the held text. For "shift keydown alt" that
    // would give "keyup shift keydown alt", which presses Alt once more and leaves it down for the
    // following cases. The two keys are therefore released by name, in reverse order.
    if (std::string(c.held) == "shift keydown alt") released = " keyup alt keyup shift";
    xdotool("keydown ctrl" + held + " keydown super sleep 0.3 keyup super" + released + " keyup ctrl");
    std::vector<std::string> expected{"ptt:armed=true", "capture", "ptt_start_task", "ptt:armed=false",
                                      "ptt_release_task"};
    EXPECT_TRUE(eventually([&] { return h.actions->calls.all() == expected; }))
        << ::testing::PrintToString(h.actions->calls.all());
    if (*c.after) xdotool(c.after);
    // Control is the last key of the chord to go up. Once its release is logged, a Super that had
    // slipped through would already stand in the log, so the check below is not too early.
    EXPECT_TRUE(eventually([&] { return target.logged("key release Control_L"); }));
    EXPECT_FALSE(target.logged("Super_L"));
  }
}

TEST(Hooks, AltShiftZIsTakenAndAltGrShiftZReachesTheTarget) {
  auto& h = hooks();
  Target target;
  ASSERT_TRUE(target.focused(conn()));
  int before = h.paste_signals.load();
  xdotool("keydown alt keydown shift key z keyup shift keyup alt");
  EXPECT_TRUE(eventually([&] { return h.paste_signals.load() == before + 1; }));
  EXPECT_FALSE(target.logged("key press Z"));
  EXPECT_FALSE(target.logged("key press z"));
  // The same chord with the right Alt belongs to typing. Shift is held, so the target must see a
  // capital Z. Seeing it also shows that the chord has been processed before the signal count is
  // compared again.
  xdotool("keydown Alt_R keydown shift key z keyup shift keyup Alt_R");
  EXPECT_TRUE(eventually([&] { return target.logged("key press Z"); }));
  EXPECT_EQ(h.paste_signals.load(), before + 1);
}

TEST(Hooks, AChordHeldByAnotherClientCannotBeInstalled) {
  auto other = Connection::open();
  ASSERT_TRUE(other);
  auto codes = key_codes(**other);
  // X lets only one client hold a passive grab on a key and modifier combination. With AnyModifier
  // this one covers every combination of Right Alt on the root window, so the hook's own grab must
  // be refused. The sync puts it in force before the hook tries.
  XGrabKey((*other)->display(), codes.right_alt, AnyModifier, (*other)->root(), False, GrabModeAsync, GrabModeAsync);
  XSync((*other)->display(), False);
  // Starts empty so that a hook that never reports differs from one that reports failure: an empty
  // value is not equal to false. The hook runs on the test's own thread, so the test also needs it
  // to return when it cannot install.
  std::optional<bool> installed;
  run_keyboard_hook(HookKind::RightAlt, [](bool) {}, system_clock(), [&](bool ok) { installed = ok; });
  EXPECT_EQ(installed, false);
}

// ---- clipboard ---------------------------------------------------------------------------

std::shared_ptr<X11Clipboard> board() {
  static auto b = *X11Clipboard::start(system_clock());
  return b;
}

void xclip_in(const std::string& text, const std::string& target = "UTF8_STRING") { x11::xclip_in(conn(), text, target); }

TEST(Clipboard, ReadsTextEmptyAndUnreadable) {
  xclip_in("from xclip");
  auto text = board()->read_text();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->text, "from xclip");
  EXPECT_FALSE(text->ours);

  // The owner answers but offers only an image. That counts as "no text", which is a different
  // result from an owner that fails to answer.
  xclip_in("\x89PNG not text", "image/png");
  auto image = board()->read_text();
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().no_text);

  auto silent = Connection::open();
  ASSERT_TRUE(silent);
  ::Window w = XCreateSimpleWindow((*silent)->display(), (*silent)->root(), 0, 0, 1, 1, 0, 0, 0);
  // This connection claims the clipboard and then handles no events, so a request for the text
  // gets no reply. The read has to end by its own time limit and must not report the clipboard as
  // having no text, since it cannot know that.
  XSetSelectionOwner((*silent)->display(), (*silent)->atom("CLIPBOARD"), w, CurrentTime);
  XSync((*silent)->display(), False);
  auto t0 = std::chrono::steady_clock::now();
  auto unanswered = board()->read_text();
  ASSERT_FALSE(unanswered);
  EXPECT_FALSE(unanswered.error().no_text);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));

  // Setting the owner to None leaves the clipboard without one. There is nobody to wait for, so
  // this is "no text" again.
  XSetSelectionOwner((*silent)->display(), (*silent)->atom("CLIPBOARD"), None, CurrentTime);
  XSync((*silent)->display(), False);
  auto none = board()->read_text();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_text);
}

TEST(Clipboard, OneMebibyteGoesByIncrBothWaysAndOnlyStagedTextCarriesTheHint) {
  std::string big;
  // Each line carries its number, so a lost, repeated or swapped piece of the transfer changes the
  // result. The loop stops at the first line that reaches 1048576 bytes, and the accented letter
  // makes the byte count differ from the character count.
  for (int i = 0; big.size() < (1u << 20); ++i) big += "linha " + std::to_string(i) + " olá\n";
  ASSERT_TRUE(board()->write_text(big, true, std::nullopt));
  EXPECT_EQ(xclip_out(), big);
  EXPECT_NE(xclip_out("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
  auto ours = board()->read_text();
  ASSERT_TRUE(ours);
  EXPECT_TRUE(ours->ours);

  xclip_in(big);
  auto read = board()->read_text();
  ASSERT_TRUE(read) << read.error().message;
  // The sizes are compared first because a difference there says more than a printout of two texts
  // of a mebibyte each.
  EXPECT_EQ(read->text.size(), big.size());
  EXPECT_EQ(read->text, big);

  ASSERT_TRUE(board()->write_text("plain", false, std::nullopt));
  EXPECT_EQ(xclip_out(), "plain");
  EXPECT_EQ(xclip_out("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
}

// Owners that never finish, answer more than the cap or leave mid-transfer: the read gives up
// within its bounds (16 MiB, 2 s), says which it was, and the next read is not disturbed by
// the abandoned transfer.
TEST(Clipboard, HostileOwnersAreGivenUpWithinTheBounds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    // Both failures must leave no_text false, since the owner did have something to offer. The
    // too_large flag is what separates them.
    enum { Read, TooLarge, Unreadable } verdict;
    milliseconds at_least;
    milliseconds within;
  };
  // 20u << 20 is 20971520 bytes, clearly above the cap of 16777216. The last case asks for
  // 16777215, one byte less than the cap, and must still be read whole.
  const std::string mib20 = std::to_string(20u << 20);
  // The lower time bound matters only for the trickling owner: at least 1900 ms shows that the
  // read used up its 2 s and did not stop for another reason. The upper bounds leave room for a
  // slow machine.
  const Case cases[] = {
      {"streams for ever", {"forever"}, Case::TooLarge, milliseconds(0), milliseconds(2500)},
      {"answers 20 MB by INCR", {"incr", mib20}, Case::TooLarge, milliseconds(0), milliseconds(1500)},
      {"answers 20 MB in one property", {"whole", mib20}, Case::TooLarge, milliseconds(0), milliseconds(1500)},
      {"trickles for ever", {"trickle"}, Case::Unreadable, milliseconds(1900), milliseconds(3000)},
      {"vanishes mid-transfer", {"vanish", "3"}, Case::Unreadable, milliseconds(0), milliseconds(2500)},
      {"lists its formats for ever", {"targets-forever"}, Case::Unreadable, milliseconds(0), milliseconds(2500)},
      {"answers just under the cap", {"incr", std::to_string((16u << 20) - 1)}, Case::Read, milliseconds(0),
       milliseconds(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner braces end the owner before the follow-up copy, so the next read meets only what
      // its transfer may have left behind.
      ClipboardOwner owner(c.mode);
      ASSERT_TRUE(owner.ready());
      auto t0 = std::chrono::steady_clock::now();
      auto read = board()->read_text();
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_GE(took, c.at_least);
      EXPECT_LT(took, c.within);
      if (c.verdict == Case::Read) {
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->text.size(), (16u << 20) - 1);
      } else if (read) {
        ADD_FAILURE() << "read " << read->text.size() << " bytes";
      } else {
        EXPECT_FALSE(read.error().no_text);
        EXPECT_EQ(read.error().too_large, c.verdict == Case::TooLarge) << read.error().message;
      }
    }
    // The case's name is part of the text, so an answer left from an earlier round cannot pass for
    // the new one.
    xclip_in("after " + std::string(c.name));
    auto next = board()->read_text();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->text, "after " + std::string(c.name));
  }
}

TEST(Clipboard, AClaimWithAnOlderReadTimeLosesToALaterCopy) {
  ASSERT_TRUE(board()->write_text("ours", false, std::nullopt));
  auto read = board()->read_text();
  ASSERT_TRUE(read && read->stamp);
  // X server times count milliseconds. The pause makes the later copy clearly newer than the stamp
  // taken by the read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  xclip_in("copied later");
  // The server ignores a claim whose time is older than the last change of owner. Claiming with
  // the read's stamp thus lets a restore lose to anything the user copied in between, without a
  // separate check that could come too late.
  EXPECT_FALSE(board()->write_text("restored", false, read->stamp));
  EXPECT_EQ(xclip_out(), "copied later");
}

// ---- delivery end to end -----------------------------------------------------------------

TEST(Delivery, PastesIntoTheEntryAndGivesTheClipboardBack) {
  auto& h = hooks();  // our own chord passes the hooks
  (void)h;
  xclip_in("what the user had");
  Target target;
  ASSERT_TRUE(target.focused(conn()));
  auto stager = std::make_shared<ClipboardStager>(board(), system_clock());
  X11Injection injection(stager, std::make_shared<AtspiFocusPlatform>(system_clock()), system_clock());
  // Shift goes down and this test never lifts it. The delivery has to release it, or the target
  // would get Ctrl+Shift+V instead of the paste chord. Waiting for the log makes sure the key is
  // really held when the delivery starts.
  xdotool("keydown shift");
  EXPECT_TRUE(eventually([&] { return target.logged("key press Shift_L"); }));
  auto t0 = std::chrono::steady_clock::now();
  auto outcome = inject_text(injection, "olá ☕", core::services::delivery_target::Window{
                                                      static_cast<WindowHandle>(target.window())});
  EXPECT_EQ(outcome.kind, InjectOutcome::Kind::Delivered) << outcome.message;
  EXPECT_TRUE(eventually([&] { return target.logged("text entry olá ☕"); }));
  auto lines = target.lines();
  // Gives the position of the first line that contains the text, or the end of the list. A Shift
  // release that was never logged therefore compares as not earlier, and the order check fails.
  auto at = [&](const std::string& needle) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_LT(at("key release Shift_L"), at("key press Control_L")) << "the held Shift is released first";
  EXPECT_TRUE(eventually([&] { return xclip_out() == "what the user had"; }, 3000));
  // The old text must not come back too soon, because the target fetches the clipboard in its own
  // time after the chord and could then paste the wrong text. Both this lower bound and the 3 s
  // limit above are needed to pin the restore.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800));
  auto map = query_keymap(conn());
  bool any_down = false;
  // The keymap holds one bit for each key code, so a single nonzero byte means that some key is
  // still pressed, including the Shift from the start.
  for (char byte : map) any_down = any_down || byte != 0;
  EXPECT_FALSE(any_down) << "no key is left down";
}

TEST(Delivery, ATerminalGetsNothingAndTheClipboardIsKept) {
  xclip_in("kept");
  Target target({"--class", "XTerm"});
  ASSERT_TRUE(target.focused(conn()));
  auto stager = std::make_shared<ClipboardStager>(board(), system_clock());
  X11Injection injection(stager, std::make_shared<AtspiFocusPlatform>(system_clock()), system_clock());
  auto outcome = inject_text(injection, "nope", core::services::delivery_target::Foreground{});
  ASSERT_EQ(outcome.kind, InjectOutcome::Kind::Refused);
  // The exact sentence is checked as well as the kind, so a refusal for another reason, such as a
  // failed focus probe, does not pass. The clipboard check then shows that the refused text was
  // not left there.
  EXPECT_EQ(outcome.refusal->text(), "its window class never receives dictated text");
  EXPECT_EQ(xclip_out(), "kept");
}

// ---- focus probe -------------------------------------------------------------------------

TEST(Probe, NamesTheEntryAndRefusesTheOthers) {
  AtspiFocusPlatform focus(system_clock());
  struct Case {
    std::string focus;
    std::optional<std::string> name;
  };
  for (const auto& c : {Case{"entry", "Message"}, Case{"notes", "Notes"}, Case{"readonly", std::nullopt},
                        Case{"label", std::nullopt}}) {
    Target target({"--focus", c.focus});
    ASSERT_TRUE(target.focused(conn())) << c.focus;
    // The value outlives the polling so that the assertions below judge the last answer and can
    // print its error. Its first text differs from the real refusals, so a probe that never ran is
    // recognisable.
    tl::expected<TextTarget, std::string> got = tl::unexpected(std::string("not probed"));
    // The accessibility tree follows the focus asynchronously: ask until it settles.
    eventually([&] {
      got = probe_text_target(focus, std::nullopt);
      return c.name ? got.has_value() : (!got && got.error() == kNotEditable);
    });
    if (c.name) {
      ASSERT_TRUE(got) << c.focus << ": " << got.error();
      EXPECT_EQ(got->name, *c.name);
      EXPECT_EQ(got->hwnd, static_cast<WindowHandle>(target.window()));
      EXPECT_EQ(got->process_id, static_cast<std::uint32_t>(target.pid()));
    } else {
      ASSERT_FALSE(got) << c.focus;
      // The sentence is written out here while the loop above compares with the constant, so a
      // change to the constant's wording shows up in this test.
      EXPECT_EQ(got.error(), "The active window does not expose an editable text cursor");
    }
  }
}

// The poller's probe over the real bus: at rest it asks the tree nothing, and a focus moved by
// the user inside the same window is reported at once, long before the reuse limit would ask.
TEST(Probe, ThePollerHearsAMovedFocusAndAsksNothingAtRest) {
  AtspiFocusPlatform atspi(system_clock());
  // Passes each question on to the real platform and counts only the lookups of the focused node.
  // An unchanged count across several probes means that the poller answered without asking the
  // tree.
  struct Counting final : FocusPlatform {
    explicit Counting(FocusPlatform& inner) : inner(inner) {}
    std::optional<WindowHandle> foreground_window() override { return inner.foreground_window(); }
    std::optional<WindowOwner> window_owner(WindowHandle w) override { return inner.window_owner(w); }
    tl::expected<std::optional<AccessibleNode>, std::string> focused_node(std::uint32_t pid) override {
      ++nodes;
      return inner.focused_node(pid);
    }
    std::optional<std::uint64_t> focus_changes() override { return inner.focus_changes(); }
    FocusPlatform& inner;
    int nodes = 0;
  } counting(atspi);
  PollingProbe poll(counting, system_clock());
  Target target({"--focus", "entry"});
  ASSERT_TRUE(target.focused(conn()));
  // Both conditions are needed: an editable answer to start from, and a working count of focus
  // changes. Without the latter the poller could not hear that the focus moved.
  ASSERT_TRUE(eventually([&] { return poll.probe(std::nullopt).has_value() && atspi.focus_changes().has_value(); }, 10000));
  // Start-up reports of the target may still come in: wait for a stretch without any.
  ASSERT_TRUE(eventually([&] {
    int before = counting.nodes;
    for (int i = 0; i < 5; ++i) {
      if (!poll.probe(std::nullopt)) return false;
    }
    return counting.nodes == before;
  }, 10000));

  // Half the reuse limit: an answer that changes within it was reported, not timed out.
  xdotool("key Tab");
  EXPECT_TRUE(eventually([&] {
    auto got = poll.probe(std::nullopt);
    return !got && got.error() == kNotEditable;
  }, static_cast<int>(kPollReuseLimit.count() / 2))) << "the read-only entry took the focus";
}

// At rest, between probes, the poller's wait lasts until the desktop reports a change: a
// refusal that only a change can alter is not asked for again on the 300 ms rhythm.
TEST(Probe, ThePollersWaitLastsUntilTheDesktopReportsAChange) {
  AtspiFocusPlatform atspi(system_clock());
  PollingProbe poll(atspi, system_clock());
  Target target({"--focus", "entry"});
  ASSERT_TRUE(target.focused(conn()));
  ASSERT_TRUE(eventually([&] { return poll.probe(std::nullopt).has_value() && atspi.focus_changes().has_value(); }, 10000));
  xdotool("key Tab");  // to the read-only entry
  ASSERT_TRUE(eventually([&] {
    auto got = poll.probe(std::nullopt);
    return !got && got.error() == kNotEditable;
  }, 5000));
  WorkerStopFlag stop;
  std::atomic<int> ended{0};
  // From here on only this thread uses the poller, while the test watches the counter. Each wait
  // that ends adds one, whether the time or a report ended it.
  std::thread waiting([&] {
    while (!stop.is_stopped()) {
      poll.wait(Millis(300), stop);
      ++ended;
    }
  });
  // Start-up reports of the target may still come in: a whole second without any wait ending
  // (the rhythm alone would end three).
  ASSERT_TRUE(eventually([&] {
    const int before = ended;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return ended == before;
  }, 10000));
  // Taken after the quiet second, so the increase below can be put down to the Shift+Tab.
  const int before = ended;
  xdotool("key shift+Tab");  // back to the editable entry: reported
  EXPECT_TRUE(eventually([&] { return ended > before; }, 2000));
  // The stop flag must be set before the join, because the thread leaves its loop only then. The
  // join keeps the poller and the flag alive for as long as the thread uses them.
  stop.stop();
  waiting.join();
}

TEST(Probe, AStoppedApplicationAnswersWithinOneSecond) {
  AtspiFocusPlatform focus(system_clock());
  Target target;
  ASSERT_TRUE(target.focused(conn()));
  ::kill(target.pid(), SIGSTOP);
  // The stopped process still exists and its window is still in front, but it answers no
  // accessibility call. The probe has to give up by itself; the limit is its one second plus 200
  // ms of slack.
  auto t0 = std::chrono::steady_clock::now();
  auto got = probe_text_target(focus, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_FALSE(got);
}

TEST(Probe, WithoutABusTheSentenceComesAtOnce) {
  // Nothing in this test takes the bus away: it must be started in an environment that has none.
  AtspiFocusPlatform focus(system_clock());
  Target target;
  ASSERT_TRUE(target.focused(conn()));
  auto t0 = std::chrono::steady_clock::now();
  auto got = probe_text_target(focus, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The active window does not expose an editable text cursor");
}

}  // namespace
}  // namespace duz::desktop::x11
