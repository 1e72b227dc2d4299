/*
 * Decides what happens to single key events: whether one is swallowed and what the hook's consumer
 * is told, and then when a held chord arms or releases a session. The hook steps are plain
 * functions of their arguments, and the Ctrl+Win step and the arming functions keep their memory
 * in structs the caller owns. A delivery is looked up with `earlier` first and recorded with
 * `note` once its verdict is known. The process-wide ledger of injected keys is the one part here
 * behind a lock, so that senders and hooks can share it.
 */
#include "desktop/keyboard_hooks.hpp"

#include <algorithm>

#include "core/log_targets.hpp"

namespace duz::desktop {

namespace {
bool is_ctrl(Key k) { return k == Key::LeftCtrl || k == Key::RightCtrl; }
bool is_win(Key k) { return k == Key::LeftWin || k == Key::RightWin; }
}  // namespace

HookVerdict ctrl_win_hook_step(CtrlWinHookState& state, const KeyEvent& event) {
  if (event.ours) return {};
  if (is_win(event.key)) {
    state.win_held = event.down;
    if (state.ctrl_held) return HookVerdict{true, event.down};
    return {};
  }
  if (is_ctrl(event.key)) {
    state.ctrl_held = event.down;
    if (!event.down && state.win_held) {
      state.win_held = false;
      // Ctrl went up first, so the chord ends here although Win is still down. Clearing `win_held`
      // keeps a second Ctrl tap from signalling the end again, and the later Win release passes
      // through unswallowed.
      return HookVerdict{false, false};
    }
  }
  return {};
}

HookVerdict right_alt_hook_step(const KeyEvent& event) {
  if (event.ours || event.key != Key::RightAlt) return {};
  return HookVerdict{true, event.down};
}

HookVerdict paste_last_hook_step(const KeyEvent& event, const ModifierStates& keys) {
  if (event.ours || event.key != Key::Z) return {};
  bool chord = keys.left_alt && !keys.right_alt && (keys.left_shift || keys.right_shift) && !keys.left_ctrl &&
               !keys.right_ctrl && !keys.left_win && !keys.right_win;
  if (!chord) return {};
  HookVerdict verdict{true, std::nullopt};
  // The release of Z is swallowed too, but sends nothing, so one press and release gives a single
  // true.
  if (event.down) verdict.signal = true;
  return verdict;
}

std::optional<HookVerdict> KeyDeliveries::earlier(std::uint32_t keycode, bool down, std::uint64_t time, KeyPath path) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.keycode == keycode && e.down == down && e.time == time && e.path != path;
  });
  if (it == entries_.end()) return std::nullopt;
  HookVerdict verdict = it->verdict;
  entries_.erase(it);
  return verdict;
}

void KeyDeliveries::note(std::uint32_t keycode, bool down, std::uint64_t time, KeyPath path, HookVerdict verdict) {
  entries_.push_back(Entry{keycode, down, time, path, verdict});
  // Transitions seen by one path alone are never taken out by `earlier`; the cap keeps them from
  // piling up.
  if (entries_.size() > 16) entries_.pop_front();
}

ArmingAction ptt_arming_signal(PttArming& state, bool down, Instant now, settings::TriggerMode mode) {
  if (down) {
    if (state.armed) return ArmingAction::None;  // key repeats of an armed hold
    // Key repeats keep the first deadline: down at 0 ms and a repeat at 30 ms still arm at 150 ms.
    if (!state.deadline) state.deadline = now + kArmingDelay;
    return ptt_arming_check(state, now, mode);
  }
  // The release follows the mode the hold armed in, so a mode switched mid-hold cannot leave a
  // push-to-talk session running.
  bool release = state.armed && state.armed_mode == settings::TriggerMode::Ptt;
  state.deadline.reset();
  state.armed = false;
  return release ? ArmingAction::ReleasePtt : ArmingAction::None;
}

ArmingAction ptt_arming_check(PttArming& state, Instant now, settings::TriggerMode mode) {
  if (!state.deadline || now < *state.deadline) return ArmingAction::None;
  // Cleared so that the next check returns None and one hold arms once.
  state.deadline.reset();
  state.armed = true;
  state.armed_mode = mode;
  switch (mode) {
    case settings::TriggerMode::Toggle: return ArmingAction::Toggle;
    case settings::TriggerMode::Vad: return ArmingAction::ArmVad;
    case settings::TriggerMode::Ptt: return ArmingAction::ArmPtt;
  }
  return ArmingAction::ArmPtt;
}

std::optional<Instant> ptt_arming_wait_until(const PttArming& state, Instant now) {
  if (!state.deadline) return std::nullopt;
  return now + kArmingCheckPeriod;
}

// Looking at the front is enough: entries share one lifetime, so they expire in the order they
// were recorded.
void InjectedKeyLedger::expire(std::deque<Entry>& entries, Instant now) {
  while (!entries.empty() && entries.front().expires <= now) entries.pop_front();
}

void InjectedKeyLedger::record(std::uint32_t keycode, bool down, Instant now) {
  auto entries = entries_.lock(core::kHotkeyLogTarget, "record");
  expire(*entries, now);
  entries->push_back(Entry{keycode, down, now + kInjectedKeyLifetime, 0});
}

bool InjectedKeyLedger::take(std::uint32_t keycode, bool down, Instant now, unsigned reader) {
  const auto bit = static_cast<std::uint8_t>(1u << (reader & 7u));
  auto entries = entries_.lock(core::kHotkeyLogTarget, "take");
  expire(*entries, now);
  auto it = std::find_if(entries->begin(), entries->end(), [&](const Entry& e) {
    return e.keycode == keycode && e.down == down && (e.taken & bit) == 0;
  });
  if (it == entries->end()) return false;
  // The entry stays for the other readers and leaves by expiry or `clear`. With two equal entries,
  // a reader's second take gets the second one.
  it->taken = static_cast<std::uint8_t>(it->taken | bit);
  return true;
}

void InjectedKeyLedger::clear() { entries_.lock(core::kHotkeyLogTarget, "clear")->clear(); }

InjectedKeyLedger& injected_key_ledger() {
  static InjectedKeyLedger ledger;
  return ledger;
}

}  // namespace duz::desktop
