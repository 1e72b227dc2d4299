/*
 * Translates shortcut text into an X11 modifier mask and keysym, and sets or releases passive key
 * grabs on a root window. The server matches a grab's modifiers exactly, so grab_key and
 * ungrab_key repeat each request for the Caps Lock and Num Lock states that lock_variants lists.
 * The Num Lock bit depends on the keyboard mapping and is looked up at each call, while
 * clean_state strips the lock bits from a reported state.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "util/linux/x11_grab.hpp"

#include <X11/keysym.h>

namespace duz::x11grab {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

KeySym keysym_of(const std::string& name) {
  // One printable character is its own keysym (Latin-1), letters in their lower case.
  if (name.size() == 1 && std::isprint(static_cast<unsigned char>(name[0]))) {
    return static_cast<KeySym>(std::tolower(static_cast<unsigned char>(name[0])));
  }
  std::string capitalised = lower(name);
  if (!capitalised.empty()) capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
  // X keysym names are case-sensitive, so several spellings are tried: "SPACE" is found as
  // "space", "f5" as "F5", and a mixed-case name as the user typed it.
  for (const std::string& candidate : {lower(name), name, capitalised}) {
    KeySym sym = XStringToKeysym(candidate.c_str());
    if (sym != NoSymbol) return sym;
  }
  return NoSymbol;
}
}  // namespace

tl::expected<Chord, std::string> parse_chord(std::string_view text) {
  Chord chord;
  std::vector<std::string> parts;
  std::size_t start = 0;
  std::string whole(text);
  for (;;) {
    auto plus = whole.find('+', start);
    // A lone "+" at the end is the plus key itself ("Ctrl++").
    if (plus == std::string::npos || plus + 1 == whole.size()) {
      parts.push_back(trimmed(whole.substr(start)));
      break;
    }
    parts.push_back(trimmed(whole.substr(start, plus - start)));
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) {
    return tl::unexpected(fmt::format("The shortcut \"{}\" names no key", text));
  }
  // All parts but the last are modifiers. An empty one, as in "+a", is reported as unknown.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = lower(parts[i]);
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol") {
      chord.modifiers |= ControlMask;
    } else if (m == "shift") {
      chord.modifiers |= ShiftMask;
    } else if (m == "alt") {
      chord.modifiers |= Mod1Mask;
    } else if (m == "super" || m == "win" || m == "meta") {
      chord.modifiers |= Mod4Mask;
    } else {
      return tl::unexpected(fmt::format("Unknown modifier \"{}\" in the shortcut \"{}\"", parts[i], text));
    }
  }
  chord.keysym = keysym_of(parts.back());
  if (chord.keysym == NoSymbol) {
    return tl::unexpected(fmt::format("Unknown key \"{}\" in the shortcut \"{}\"", parts.back(), text));
  }
  return chord;
}

unsigned int numlock_mask(::Display* display) {
  unsigned int mask = 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
  // The map holds eight rows of max_keypermod keycodes, one row per modifier bit: Num Lock in row
  // 4 gives 1 << 4, which is Mod2Mask. Unused slots hold 0, so a keyboard without the key must
  // skip the search or those slots would match.
  for (int mod = 0; mod < 8 && numlock; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == numlock) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// With Control (4) and Num Lock on 16 this gives 4, 6, 20 and 22. Without a Num Lock bit the last
// two would only repeat the first two.
std::vector<unsigned int> lock_variants(unsigned int modifiers, unsigned int numlock) {
  std::vector<unsigned int> out{modifiers, modifiers | LockMask};
  if (numlock) {
    out.push_back(modifiers | numlock);
    out.push_back(modifiers | numlock | LockMask);
  }
  return out;
}

std::vector<unsigned int> with_other_modifiers(unsigned int modifiers, unsigned int numlock) {
  const unsigned int others =
      (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) & ~(modifiers | numlock);
  std::vector<unsigned int> out;
  // Every subset of `others`, the empty one first.
  for (unsigned int subset = 0;; subset = (subset - others) & others) {
    out.push_back(modifiers | subset);
    if (subset == others) break;
  }
  return out;
}

unsigned int clean_state(unsigned int state, unsigned int numlock) {
  // The final mask also drops the mouse button bits that an event's state carries, so the result
  // can be compared with a chord's modifiers.
  return state & ~(LockMask | numlock) & (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
}

void grab_key(::Display* display, ::Window root, int keycode, unsigned int modifiers, bool sync_keyboard) {
  unsigned int numlock = numlock_mask(display);
  // AnyModifier already covers every lock state, so one grab is enough.
  if (modifiers == AnyModifier) {
    // A synchronous keyboard grab freezes keyboard events once it triggers, until the client
    // releases them with XAllowEvents.
    XGrabKey(display, keycode, AnyModifier, root, False, GrabModeAsync, sync_keyboard ? GrabModeSync : GrabModeAsync);
    return;
  }
  for (unsigned int m : lock_variants(modifiers, numlock)) {
    XGrabKey(display, keycode, m, root, False, GrabModeAsync, sync_keyboard ? GrabModeSync : GrabModeAsync);
  }
}

void ungrab_key(::Display* display, ::Window root, int keycode, unsigned int modifiers) {
  if (modifiers == AnyModifier) {
    XUngrabKey(display, keycode, AnyModifier, root);
    return;
  }
  // Must name the same combinations that grab_key used, which holds while Num Lock stays on the
  // same modifier bit.
  for (unsigned int m : lock_variants(modifiers, numlock_mask(display))) XUngrabKey(display, keycode, m, root);
}

}  // namespace duz::x11grab
