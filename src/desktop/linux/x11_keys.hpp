#pragma once
// The keys the hooks and the injection use, found by their XKB names (LCTL RCTL LWIN RWIN LALT
// RALT LFSH RTSH) so that the layout does not matter, Z and V by their keysyms (V else the key
// in the V position, AB04), and the live key states read with XQueryKeymap.
#include <array>
#include <optional>

#include "desktop/keyboard_hooks.hpp"
#include "desktop/linux/x11_display.hpp"

namespace duz::desktop::x11 {

struct KeyCodes {
  KeyCode left_ctrl = 0, right_ctrl = 0, left_win = 0, right_win = 0, left_alt = 0, right_alt = 0;
  KeyCode left_shift = 0, right_shift = 0, z = 0, v = 0;
};
// The key codes of this connection's keyboard (0 where the keyboard has no such key).
KeyCodes key_codes(Connection& c);

Key key_of(const KeyCodes& codes, unsigned int keycode);

// The down state of every key, one bit per key code.
using KeyMap = std::array<char, 32>;
KeyMap query_keymap(Connection& c);
bool key_down(const KeyMap& map, KeyCode code);
ModifierStates modifier_states(const KeyCodes& codes, const KeyMap& map);

}  // namespace duz::desktop::x11
