#pragma once
// The keyboard hooks' decisions, one pure step per hook procedure: a key event in, whether the
// event is swallowed (kept from every other application) and what is signalled to the hook's
// consumer out. The X11 hook threads (linux/keyboard_hook_threads) feed them; the consumers
// live in hotkey.
//
// The program's own synthetic keys pass every hook untouched: each one is noted in the
// injected-key ledger before it is sent, and a hook that sees a key event matching a live
// entry marks it `ours`. Synthetic keys of other programs are not in the ledger and count as
// typed.
#include <cstdint>
#include <deque>
#include <optional>

#include "settings/config.hpp"
#include "util/clock.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::desktop {

// The keys the hooks look at, by their role (left and right modifiers apart).
enum class Key : std::uint8_t { LeftCtrl, RightCtrl, LeftWin, RightWin, LeftAlt, RightAlt, LeftShift, RightShift, Z, Other };

struct KeyEvent {
  Key key = Key::Other;
  bool down = false;
  bool ours = false;  // injected by this program (matched in the ledger)
};

struct HookVerdict {
  bool swallow = false;
  std::optional<bool> signal;  // what the consumer is sent, when anything
  bool operator==(const HookVerdict&) const = default;
};

// Ctrl+Win: the Win key's events are withheld exactly while Ctrl is down; the chord is
// reported through Win events, and releasing Ctrl first ends it.
struct CtrlWinHookState {
  bool ctrl_held = false;
  bool win_held = false;
};
HookVerdict ctrl_win_hook_step(CtrlWinHookState& state, const KeyEvent& event);

// Right Alt: every event of the key is swallowed and reported (down true, up false).
HookVerdict right_alt_hook_step(const KeyEvent& event);

// The live key states the paste-last chord is judged on (read when Z moves).
struct ModifierStates {
  bool left_alt = false, right_alt = false, left_shift = false, right_shift = false;
  bool left_ctrl = false, right_ctrl = false, left_win = false, right_win = false;
};
// Alt+Shift+Z with left Alt only, no Ctrl and no Win: swallowed, and a key-down signals true.
HookVerdict paste_last_hook_step(const KeyEvent& event, const ModifierStates& keys);

// One key transition can reach an X11 hook twice, as an XInput2 raw event and through the
// hook's grab, with the same key, direction and server time: the delivery by the other path
// is the same transition and gets its verdict. Deliveries by one path are always transitions
// of their own, also within one millisecond (a press, release and press typed by a program).
enum class KeyPath : std::uint8_t { Raw, Grab };
class KeyDeliveries {
 public:
  // The verdict given to this transition's delivery by the other path (taken: it matches
  // once); none for a new transition, which `note` then records.
  std::optional<HookVerdict> earlier(std::uint32_t keycode, bool down, std::uint64_t time, KeyPath path);
  void note(std::uint32_t keycode, bool down, std::uint64_t time, KeyPath path, HookVerdict verdict);

 private:
  struct Entry {
    std::uint32_t keycode;
    bool down;
    std::uint64_t time;
    KeyPath path;
    HookVerdict verdict;
  };
  std::deque<Entry> entries_;  // the latest 16
};

// The push-to-talk arming rule: the chord must stay down 150 ms. Instants come from the
// caller's clock; the consumer waits at most 20 ms while a deadline is pending.
inline constexpr Millis kArmingDelay{150};
inline constexpr Millis kArmingCheckPeriod{20};

enum class ArmingAction : std::uint8_t { None, Toggle, ArmVad, ArmPtt, ReleasePtt };

struct PttArming {
  std::optional<Instant> deadline;
  bool armed = false;
  settings::TriggerMode armed_mode = settings::TriggerMode::Ptt;  // the mode the hold armed in
};
// A signal from the hook; `mode` is ACTIVE_TRIGGER_MODE now.
ArmingAction ptt_arming_signal(PttArming& state, bool down, Instant now, settings::TriggerMode mode);
// The deadline check.
ArmingAction ptt_arming_check(PttArming& state, Instant now, settings::TriggerMode mode);
// Until when the consumer may wait for the next signal (none: without time-out).
std::optional<Instant> ptt_arming_wait_until(const PttArming& state, Instant now);

// Our synthetic key events, by key code and direction, each alive for 500 ms.
inline constexpr Millis kInjectedKeyLifetime{500};
class InjectedKeyLedger {
 public:
  void record(std::uint32_t keycode, bool down, Instant now);
  // Whether a live entry matches that `reader` (one per hook, 0 to 7) has not matched yet: each
  // hook sees one synthetic event as ours once, whichever of the hooks saw it first.
  bool take(std::uint32_t keycode, bool down, Instant now, unsigned reader = 0);
  void clear();

 private:
  struct Entry {
    std::uint32_t keycode;
    bool down;
    Instant expires;
    std::uint8_t taken = 0;  // one bit per reader
  };
  static void expire(std::deque<Entry>& entries, Instant now);
  RecoveringMutex<std::deque<Entry>> entries_{"injected key ledger"};
};
InjectedKeyLedger& injected_key_ledger();

}  // namespace duz::desktop
