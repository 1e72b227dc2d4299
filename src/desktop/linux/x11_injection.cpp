/*
 * Carries out the X11 side of putting dictated text into another window: questions about the
 * target, modifier releases, the refocus and the paste keys. The window and key operations fetch
 * the calling thread's connection and look up atoms and key codes through it, so no X state is
 * kept between calls. Synthetic keys pass through one helper that notes them in the ledger, and
 * its callers then sync so that the server has the events before they return. Clipboard and focus
 * probe work is handed to the shared objects given at construction.
 */
#include "desktop/linux/x11_injection.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "desktop/keyboard_hooks.hpp"
#include "desktop/linux/x11_keys.hpp"
#include "desktop/linux/x11_windows.hpp"

#include <X11/extensions/XTest.h>

namespace duz::desktop::x11 {

namespace {

// The key map is reread every 10 ms for up to 300 ms, about 30 looks; the 20 ms of settling follow
// whether or not the keys came up.
constexpr Millis kReleasePoll{10};
constexpr Millis kReleaseLimit{300};
constexpr Millis kReleaseSettle{20};
constexpr Millis kRefocusWait{40};

// One synthetic key event, noted in the ledger before it is sent so the hooks let it through.
bool fake_key(Connection& c, KeyCode code, bool down, Clock& clock) {
  injected_key_ledger().record(code, down, clock.now());
  // The last argument is a delay in milliseconds, and CurrentTime is 0: no delay. A nonzero result
  // says that the request was queued, not that a window received the key.
  return XTestFakeKeyEvent(c.display(), code, down ? True : False, CurrentTime) != 0;
}

}  // namespace

bool is_terminal_class(std::string_view window_class) {
  // The comparison is exact and case-sensitive: "XTerm" matches, "xterm" does not. Keep the array
  // size equal to the number of names, since a larger one leaves empty entries that would match an
  // empty class.
  static constexpr std::array<std::string_view, 10> terminals{"XTerm",    "UXTerm",  "URxvt",          "Gnome-terminal",
                                                              "konsole",  "Alacritty", "kitty",        "Xfce4-terminal",
                                                              "Tilix",    "Terminator"};
  for (auto t : terminals)
    if (t == window_class) return true;
  return false;
}

// Reads the second number of the Uid line, the effective user. "Uid: 1000 0 0 0" gives Higher for
// our euid 1000 and NotHigher for our euid 0; a process of another ordinary user is NotHigher too.
Integrity process_runs_higher(std::uint32_t pid, std::uint32_t our_euid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return Integrity::Undetermined;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1;
    if (!(fields >> real >> effective)) return Integrity::Undetermined;
    return effective == 0 && our_euid != 0 ? Integrity::Higher : Integrity::NotHigher;
  }
  return Integrity::Undetermined;
}

X11Injection::X11Injection(std::shared_ptr<ClipboardStager> clipboard, std::shared_ptr<FocusPlatform> focus,
                           std::shared_ptr<Clock> clock)
    : clipboard_(std::move(clipboard)), focus_(std::move(focus)), clock_(std::move(clock)) {}

std::optional<WindowHandle> X11Injection::foreground_window() { return thread_foreground_window(); }

tl::expected<TextTarget, std::string> X11Injection::probe_focused_text_target(std::optional<WindowHandle> own_widget) {
  return probe_text_target(*focus_, own_widget);
}

bool X11Injection::target_still_alive(const TextTarget& target) {
  auto c = thread_connection();
  if (!c) return false;
  auto window = static_cast<::Window>(target.hwnd);
  if (!window_exists(**c, window)) return false;
  // The server can give a destroyed window's id to a new one, so the process must match as well. A
  // window without a pid matches only a target recorded with process id 0.
  return window_pid(**c, window).value_or(0) == target.process_id;
}

bool X11Injection::class_never_receives_text(WindowHandle window) {
  auto c = thread_connection();
  // Doubt counts as "never receives text": no connection and no class both answer true.
  if (!c) return true;
  auto w = static_cast<::Window>(window);
  auto type = window_type(**c, w);
  if (type == WindowType::Desktop || type == WindowType::Dock) return true;
  auto cls = window_class(**c, w);
  return !cls || is_terminal_class(*cls);
}

Integrity X11Injection::runs_at_higher_integrity(WindowHandle window) {
  auto c = thread_connection();
  if (!c) return Integrity::Undetermined;
  auto pid = window_pid(**c, static_cast<::Window>(window));
  if (!pid) return Integrity::Undetermined;
  return process_runs_higher(*pid, static_cast<std::uint32_t>(::geteuid()));
}

void X11Injection::release_held_modifiers() {
  auto c = thread_connection();
  if (!c) return;
  auto codes = key_codes(**c);
  auto map = query_keymap(**c);
  std::vector<KeyCode> released;
  for (KeyCode code : {codes.left_alt, codes.right_alt, codes.left_shift, codes.right_shift, codes.left_ctrl,
                       codes.right_ctrl, codes.left_win, codes.right_win}) {
    // A key the keyboard lacks has code 0, which key_down reports as up, so no event is made for
    // it.
    if (!key_down(map, code)) continue;
    (void)fake_key(**c, code, false, *clock_);
    released.push_back(code);
  }
  if (released.empty()) return;
  XSync((*c)->display(), False);
  // A key the user still holds keeps the server's state down: give the hand a moment.
  auto deadline = clock_->now() + kReleaseLimit;
  for (;;) {
    auto now_map = query_keymap(**c);
    bool any_down = false;
    for (auto code : released) any_down = any_down || key_down(now_map, code);
    // The limit ends the wait even while a key is still held; the method then returns as usual,
    // without telling the caller.
    if (!any_down || clock_->now() >= deadline) break;
    clock_->sleep_for(kReleasePoll);
  }
  clock_->sleep_for(kReleaseSettle);
}

void X11Injection::pause_for(Duration d) { clock_->sleep_for(d); }

tl::expected<void, std::string> X11Injection::refocus_window(const TextTarget& target) {
  auto c = thread_connection();
  if (!c) return {};
  ::Display* d = (*c)->display();
  auto window = static_cast<::Window>(target.hwnd);
  {
    // The window may vanish or be unviewable by now; the trap keeps the resulting X errors away
    // from the process-wide handler.
    ErrorTrap trap(**c);
    XMapRaised(d, window);
    if (has_ewmh_active_window(**c)) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = (*c)->atom("_NET_ACTIVE_WINDOW");
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // a pager's request: honoured without focus-stealing rules
      event.xclient.data.l[1] = CurrentTime;
      // The message goes to the root window with the substructure masks because that is where a
      // window manager listens; event.xclient.window names the window to activate.
      XSendEvent(d, (*c)->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XSetInputFocus(d, window, RevertToParent, CurrentTime);
    }
    XRaiseWindow(d, window);
    // X errors arrive late, so they must be collected before the trap's scope ends.
    trap.sync();
  }
  // The sync above covers the X server only; a window manager acts on the message in its own time.
  clock_->sleep_for(kRefocusWait);
  return {};
}

tl::expected<StagedClipboard, std::string> X11Injection::stage_clipboard_text(const std::string& text) {
  return clipboard_->stage(text);
}

tl::expected<void, std::string> X11Injection::send_paste_chord() {
  auto c = thread_connection();
  if (!c) return tl::unexpected(fmt::format("paste chord: SendInput sent {}/{}", 0, 4));
  auto codes = key_codes(**c);
  // send_paste_keys sets the order of the events and this callback maps each to a key code. A
  // missing key reports failure without a ledger note or an event.
  auto sent = send_paste_keys([&](PasteKey key, bool down) {
    KeyCode code = key == PasteKey::Ctrl ? codes.left_ctrl : codes.v;
    return code != 0 && fake_key(**c, code, down, *clock_);
  });
  // Runs after a failure too, so that key events already queued still go out.
  XSync((*c)->display(), False);
  return sent;
}

void X11Injection::schedule_clipboard_restore(StagedClipboard staged, std::string text) {
  clipboard_->schedule_restore(std::move(staged), std::move(text));
}

}  // namespace duz::desktop::x11
