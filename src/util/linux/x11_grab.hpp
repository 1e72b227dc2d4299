#pragma once
// Passive key grabs on the root window. A grab must hold whatever the Lock and NumLock states
// are, so every grab is made (and removed) for each of their combinations; events are matched
// with those bits taken out. Chord texts name modifiers and one key: "Ctrl+Alt+K".
//
// Xlib's macros have common names: include this header after the project's other headers.
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <X11/Xlib.h>

namespace duz::x11grab {

struct Chord {
  KeySym keysym = 0;
  unsigned int modifiers = 0;
};

// Modifiers: Ctrl, Control, CmdOrCtrl (Control), Shift, Alt (Mod1), Super, Win, Meta (Mod4),
// any case; the key: a keysym name in any case ("k", "F5", "space"). The error names the chord.
tl::expected<Chord, std::string> parse_chord(std::string_view text);

// The modifier bit of Num_Lock on this display (0 when no key is NumLock).
unsigned int numlock_mask(::Display* display);
// `modifiers` with each combination of Lock and NumLock.
std::vector<unsigned int> lock_variants(unsigned int modifiers, unsigned int numlock);
// `modifiers` with each combination of the other modifiers (Shift, Control, Mod1 to Mod5 that
// are not already in it), Lock and NumLock left out: those come with lock_variants. The first
// entry is `modifiers` itself.
std::vector<unsigned int> with_other_modifiers(unsigned int modifiers, unsigned int numlock);
// An event's modifier state without Lock, NumLock and the pointer buttons.
unsigned int clean_state(unsigned int state, unsigned int numlock);

// Grabs (or ungrabs) `keycode` with `modifiers` in every lock variant. The caller traps the
// errors (BadAccess: another client holds the chord). `sync_keyboard` freezes the keyboard
// at each activation until the grabber answers with XAllowEvents.
void grab_key(::Display* display, ::Window root, int keycode, unsigned int modifiers, bool sync_keyboard);
void ungrab_key(::Display* display, ::Window root, int keycode, unsigned int modifiers);

}  // namespace duz::x11grab
