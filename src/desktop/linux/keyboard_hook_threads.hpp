#pragma once
// The three keyboard hooks on X11, each a thread with its own connection. A hook observes the
// keys it needs with XInput2 raw events and holds a synchronous passive grab of its chord: at
// each activation the keyboard is frozen until the hook answers, with AsyncKeyboard (the event
// is swallowed) or ReplayKeyboard (it goes on to the focused window). The answer comes from
// the hook's pure step at once; nothing slower runs between the event and the answer.
//
// Grabs: Ctrl+Win grabs both Win keys with Control, alone and beside every other modifier
// combination (each in every lock state); Right Alt its key with any modifiers; Alt+Shift+Z the
// Z key with Alt and Shift, then judges the live key states. A key event seen
// both raw and through the grab is one transition.
#include <functional>
#include <memory>

#include "core/services/desktop.hpp"
#include "desktop/hotkey.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"

namespace duz::desktop::x11 {

enum class HookKind : std::uint8_t { CtrlWin, RightAlt, PasteLast };

// The hook's loop on the calling thread; returns only when the hook cannot be installed
// (logged as "Failed to install … keyboard hook: {}"). `installed` is told once it listens.
void run_keyboard_hook(HookKind kind, std::function<void(bool)> signal, std::shared_ptr<Clock> clock,
                       std::function<void(bool)> installed = {});

class X11HookThreads final : public HookThreads {
 public:
  explicit X11HookThreads(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  void start_ctrl_win(Sender<bool> sender) override;
  void start_right_alt(Sender<bool> sender) override;

 private:
  std::shared_ptr<Clock> clock_;
};

// The Alt+Shift+Z hook's thread body: one signal per qualifying key-down of Z.
void paste_last_hook_thread(Sender<core::services::PasteLastSignal> sender, std::shared_ptr<Clock> clock);

}  // namespace duz::desktop::x11
