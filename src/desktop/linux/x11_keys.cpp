/*
 * Finds the key codes of the modifiers, Z and V on a connection's keyboard and reads which keys
 * are down. key_codes builds the table that key_of and modifier_states take, and query_keymap
 * supplies the bits that key_down tests. Code 0 stands for a missing key throughout, and the
 * lookups treat it as no match or not down.
 */
#include "desktop/linux/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cstring>
#include <string_view>

namespace duz::desktop::x11 {

namespace {
// XKB key names are four bytes with no terminator when full, hence the bounded compare; `name`
// must supply four characters. The lowest matching code wins.
KeyCode by_name(XkbDescPtr xkb, std::string_view name) {
  if (!xkb || !xkb->names || !xkb->names->keys) return 0;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    const char* n = xkb->names->keys[code].name;
    if (std::strncmp(n, name.data(), XkbKeyNameLength) == 0) return static_cast<KeyCode>(code);
  }
  return 0;
}
}  // namespace

KeyCodes key_codes(Connection& c) {
  KeyCodes k;
  // Mask 0 asks for no map parts: the descriptor is there to receive the key names.
  XkbDescPtr xkb = XkbGetMap(c.display(), 0, XkbUseCoreKbd);
  if (xkb && XkbGetNames(c.display(), XkbKeyNamesMask, xkb) == Success) {
    k.left_ctrl = by_name(xkb, "LCTL");
    k.right_ctrl = by_name(xkb, "RCTL");
    k.left_win = by_name(xkb, "LWIN");
    k.right_win = by_name(xkb, "RWIN");
    k.left_alt = by_name(xkb, "LALT");
    k.right_alt = by_name(xkb, "RALT");
    k.left_shift = by_name(xkb, "LFSH");
    k.right_shift = by_name(xkb, "RTSH");
    k.v = by_name(xkb, "AB04");
  }
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  k.z = XKeysymToKeycode(c.display(), XK_z);
  // The keysym beats the position because applications act on the symbol: on Dvorak, AB04 types k.
  // A layout without a Latin v keeps AB04.
  if (KeyCode v = XKeysymToKeycode(c.display(), XK_v)) k.v = v;
  // Keyboards without XKB names (rare) still have the keysyms.
  auto fallback = [&](KeyCode& code, KeySym sym) {
    if (!code) code = XKeysymToKeycode(c.display(), sym);
  };
  fallback(k.left_ctrl, XK_Control_L);
  fallback(k.right_ctrl, XK_Control_R);
  fallback(k.left_win, XK_Super_L);
  fallback(k.right_win, XK_Super_R);
  fallback(k.left_alt, XK_Alt_L);
  // AltGr usually carries this keysym; Alt_R below is tried only if it finds no key.
  fallback(k.right_alt, XK_ISO_Level3_Shift);
  fallback(k.right_alt, XK_Alt_R);
  fallback(k.left_shift, XK_Shift_L);
  fallback(k.right_shift, XK_Shift_R);
  return k;
}

Key key_of(const KeyCodes& k, unsigned int code) {
  // Must come first: missing keys are stored as 0, so code 0 would otherwise match one of them.
  if (code == 0) return Key::Other;
  if (code == k.left_ctrl) return Key::LeftCtrl;
  if (code == k.right_ctrl) return Key::RightCtrl;
  if (code == k.left_win) return Key::LeftWin;
  if (code == k.right_win) return Key::RightWin;
  if (code == k.left_alt) return Key::LeftAlt;
  if (code == k.right_alt) return Key::RightAlt;
  if (code == k.left_shift) return Key::LeftShift;
  if (code == k.right_shift) return Key::RightShift;
  if (code == k.z) return Key::Z;
  return Key::Other;
}

KeyMap query_keymap(Connection& c) {
  KeyMap map{};
  XQueryKeymap(c.display(), map.data());
  return map;
}

bool key_down(const KeyMap& map, KeyCode code) {
  // Code 37 is byte 4, bit 5 (37 = 4 * 8 + 5). An 8-bit code gives at most byte 31, the last of
  // the map.
  return code != 0 && (map[code / 8] & (1 << (code % 8))) != 0;
}

ModifierStates modifier_states(const KeyCodes& k, const KeyMap& m) {
  ModifierStates s;
  s.left_alt = key_down(m, k.left_alt);
  s.right_alt = key_down(m, k.right_alt);
  s.left_shift = key_down(m, k.left_shift);
  s.right_shift = key_down(m, k.right_shift);
  s.left_ctrl = key_down(m, k.left_ctrl);
  s.right_ctrl = key_down(m, k.right_ctrl);
  s.left_win = key_down(m, k.left_win);
  s.right_win = key_down(m, k.right_win);
  return s;
}

}  // namespace duz::desktop::x11
