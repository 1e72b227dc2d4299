/*
 * Turns key events from the X server into hook signals, one blocking loop per connection.
 * Installing selects the event sources and takes the grabs; the serving loop then reads events
 * without end. Raw and grabbed events meet in one transition step, which judges a key change once,
 * sends its signal, and keeps the verdict for the other copy of the same change. The grabbed
 * copy's verdict decides how the frozen keyboard is released. A Hook belongs to the thread that
 * runs it, so its fields carry no lock, and its signal callback runs on that thread too.
 */
#include <cstdlib>
#include <string_view>
#include <vector>

#include "desktop/keyboard_hooks.hpp"
#include "desktop/linux/keyboard_hook_threads.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "desktop/linux/x11_display.hpp"
#include "desktop/linux/x11_keys.hpp"
#include "util/linux/x11_grab.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

namespace duz::desktop::x11 {

namespace {

std::string_view hook_name(HookKind kind) {
  switch (kind) {
    case HookKind::CtrlWin: return "Ctrl+Win";
    case HookKind::RightAlt: return "Right Alt";
    case HookKind::PasteLast: return "Alt+Shift+Z";
  }
  return "";
}

// Picks the last slave keyboard with XTEST in its name. The result is -1 if there is none, which
// equals no device id, so raw events are then never looked up as injected ones.
int xtest_keyboard(::Display* d) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  int id = -1;
  for (int i = 0; i < count; ++i) {
    std::string_view name = devices[i].name ? devices[i].name : "";
    if (devices[i].use == XISlaveKeyboard && name.find("XTEST") != std::string_view::npos) id = devices[i].deviceid;
  }
  if (devices) XIFreeDeviceInfo(devices);
  return id;
}

struct Grab {
  KeyCode code;
  unsigned int modifiers;
};

class Hook {
 public:
  Hook(HookKind kind, std::function<void(bool)> signal, std::shared_ptr<Clock> clock)
      : kind_(kind), signal_(std::move(signal)), clock_(std::move(clock)) {}

  tl::expected<void, std::string> install(Connection& c) {
    codes_ = key_codes(c);
    ::Display* d = c.display();
    if (kind_ == HookKind::CtrlWin) {
      int event = 0, error = 0;
      // The opcode is how serve() recognises raw events. The other two kinds never set it and
      // select no raw events.
      if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) {
        return tl::unexpected(std::string("the X server has no XInput extension"));
      }
      int major = 2, minor = 2;
      // The version has to be announced before other XInput 2 requests. From 2.1 on, raw events
      // are delivered even while a grab is active.
      if (XIQueryVersion(d, &major, &minor) != Success) return tl::unexpected(std::string("XInput 2.2 is missing"));
      xtest_ = xtest_keyboard(d);
      unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
      XIEventMask mask{XIAllMasterDevices, sizeof(mask_bits), mask_bits};
      XISetMask(mask_bits, XI_RawKeyPress);
      XISetMask(mask_bits, XI_RawKeyRelease);
      XISelectEvents(d, c.root(), &mask, 1);
    }
    switch (kind_) {
      case HookKind::CtrlWin:
        grabs_ = {{codes_.left_win, ControlMask}, {codes_.right_win, ControlMask}};
        break;
      case HookKind::RightAlt: grabs_ = {{codes_.right_alt, AnyModifier}}; break;
      case HookKind::PasteLast: grabs_ = {{codes_.z, Mod1Mask | ShiftMask}}; break;
    }
    ErrorTrap trap(c);
    for (const auto& g : grabs_) {
      // A code of 0 means the keyboard lacks that key. Passing it on would be AnyKey, which grabs
      // every key with those modifiers.
      if (g.code) x11grab::grab_key(d, c.root(), g.code, g.modifiers, true);
    }
    // X reports a refused grab only later, so the sync is what makes the result known here. The
    // required grabs stand or fall together: a single refusal gives back both Win keys.
    if (trap.sync() != 0) {
      auto text = trap.text().value_or("X error");
      for (const auto& g : grabs_) {
        if (g.code) x11grab::ungrab_key(d, c.root(), g.code, g.modifiers);
      }
      return tl::unexpected(text);
    }
    if (kind_ == HookKind::CtrlWin) grab_win_with_more_modifiers(c);
    // With this, a held key repeats as presses alone. Otherwise each repeat would also bring a
    // release, and the hook would see the key let go while it is still down.
    XkbSetDetectableAutoRepeat(d, True, nullptr);
    XFlush(d);
    return {};
  }

  // The chord starts push-to-talk whatever else is held beside Ctrl (Shift, Alt, AltGr, ...),
  // so Win is taken with each of those too; passive grabs match the modifiers exactly. A
  // combination another client holds is left to it: the plain chord is what must work.
  void grab_win_with_more_modifiers(Connection& c) {
    ::Display* d = c.display();
    const auto combinations = x11grab::with_other_modifiers(ControlMask, x11grab::numlock_mask(d));
    for (std::size_t i = 1; i < combinations.size(); ++i) {
      std::vector<Grab> grabs;
      for (KeyCode code : {codes_.left_win, codes_.right_win}) {
        if (code) grabs.push_back({code, combinations[i]});
      }
      // A new trap for each combination keeps a refusal local: it undoes this combination's left
      // and right Win grabs and leaves those taken before it.
      ErrorTrap trap(c);
      for (const auto& g : grabs) x11grab::grab_key(d, c.root(), g.code, g.modifiers, true);
      if (trap.sync() != 0) {
        DUZ_DEBUG(kHotkeyLog, "Ctrl+Win keyboard hook: Win with modifiers {:#x} stays with another client",
                  combinations[i]);
        for (const auto& g : grabs) x11grab::ungrab_key(d, c.root(), g.code, g.modifiers);
        continue;
      }
      grabs_.insert(grabs_.end(), grabs.begin(), grabs.end());
    }
  }

  void serve(Connection& c) {
    ::Display* d = c.display();
    for (;;) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_ && XGetEventData(d, &event.xcookie)) {
        auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
        if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease) {
          // The verdict is dropped because a raw event freezes nothing. It still matters, since
          // transition() notes it and the grabbed copy of the same change can be answered from
          // that note.
          bool down = event.xcookie.evtype == XI_RawKeyPress;
          (void)transition(c, static_cast<unsigned int>(raw->detail), down, raw->time, KeyPath::Raw,
                           raw->sourceid == xtest_);
        }
        // Data fetched by XGetEventData has to be freed for each event before the next one is
        // read.
        XFreeEventData(d, &event.xcookie);
        continue;
      }
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      bool down = event.type == KeyPress;
      // A core key event does not name its source device, so the ledger is always asked here,
      // while a raw event is looked up only if it came from the XTEST keyboard.
      auto verdict = transition(c, event.xkey.keycode, down, event.xkey.time, KeyPath::Grab, true);
      if (down) {
        // Only presses are answered, as the freeze begins with the press that activates the grab.
        // The flush sends the answer at once; with more events already queued, XNextEvent would
        // return without flushing and the keyboard would stay frozen longer.
        XAllowEvents(d, verdict.swallow ? AsyncKeyboard : ReplayKeyboard, event.xkey.time);
        XFlush(d);
      }
    }
  }

 private:
  HookVerdict transition(Connection& c, unsigned int keycode, bool down, Time time, KeyPath path, bool maybe_ours) {
    // The second copy of a change gets the first one's verdict and stops here, so the step's state
    // advances once, the signal goes out once and the ledger is asked at most once.
    if (auto verdict = deliveries_.earlier(keycode, down, time, path)) return *verdict;
    KeyEvent event{key_of(codes_, keycode), down, false};
    if (maybe_ours) event.ours = injected_key_ledger().take(keycode, down, clock_->now(), static_cast<unsigned>(kind_));
    HookVerdict verdict;
    switch (kind_) {
      case HookKind::CtrlWin: verdict = ctrl_win_hook_step(ctrl_win_, event); break;
      case HookKind::RightAlt: verdict = right_alt_hook_step(event); break;
      case HookKind::PasteLast:
        // The modifiers come from the server's live key map, which costs a round trip, so it is
        // made only for Z. Other keys that arrive during the grab get a default verdict.
        verdict = event.key == Key::Z ? paste_last_hook_step(event, modifier_states(codes_, query_keymap(c))) : HookVerdict{};
        break;
    }
    // For a grabbed press the keyboard is still frozen at this point, so the callback must not
    // block.
    if (verdict.signal) signal_(*verdict.signal);
    deliveries_.note(keycode, down, time, path, verdict);
    return verdict;
  }

  HookKind kind_;
  std::function<void(bool)> signal_;
  std::shared_ptr<Clock> clock_;
  KeyCodes codes_;
  std::vector<Grab> grabs_;
  int xi_opcode_ = -1;
  int xtest_ = -1;
  CtrlWinHookState ctrl_win_;
  KeyDeliveries deliveries_;
};

void start_hook_thread(std::string name, HookKind kind, std::function<void(bool)> signal, std::shared_ptr<Clock> clock) {
  auto thread = spawn_thread(ThreadOptions{name, 0}, [kind, signal = std::move(signal), clock] {
    run_keyboard_hook(kind, signal, clock);
  });
  // A thread that cannot be spawned ends the process, whereas a hook that cannot be installed is
  // only logged and its thread returns.
  if (!thread) {
    DUZ_ERROR(kHotkeyLog, "failed to spawn {}: {}", name, thread.error());
    std::abort();
  }
  thread->detach();
}

}  // namespace

void run_keyboard_hook(HookKind kind, std::function<void(bool)> signal, std::shared_ptr<Clock> clock,
                       std::function<void(bool)> installed) {
  auto c = Connection::open();
  if (!c) {
    DUZ_ERROR(kHotkeyLog, "Failed to install {} keyboard hook: {}", hook_name(kind), c.error());
    if (installed) installed(false);
    return;
  }
  Hook hook(kind, std::move(signal), std::move(clock));
  if (auto r = hook.install(**c); !r) {
    DUZ_ERROR(kHotkeyLog, "Failed to install {} keyboard hook: {}", hook_name(kind), r.error());
    if (installed) installed(false);
    return;
  }
  // The grabs are already active, so a chord pressed now waits with the keyboard frozen until this
  // callback returns and serve() reads it.
  if (installed) installed(true);
  hook.serve(**c);
}

void X11HookThreads::start_ctrl_win(Sender<bool> sender) {
  start_hook_thread("velmora-ctrl-win-hook", HookKind::CtrlWin, [sender](bool down) { (void)sender.send(down); },
                    clock_);
}

void X11HookThreads::start_right_alt(Sender<bool> sender) {
  start_hook_thread("velmora-right-alt-hook", HookKind::RightAlt, [sender](bool down) { (void)sender.send(down); },
                    clock_);
}

void paste_last_hook_thread(Sender<core::services::PasteLastSignal> sender, std::shared_ptr<Clock> clock) {
  run_keyboard_hook(
      HookKind::PasteLast, [sender](bool) { (void)sender.send(core::services::PasteLastSignal{}); }, std::move(clock));
}

}  // namespace duz::desktop::x11
