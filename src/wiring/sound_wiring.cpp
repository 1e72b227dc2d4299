// The confirmation sound: stand-in until the sound player is built.
#include "wiring/wiring.hpp"

namespace duz::wiring {

void wire_sound(core::RunOptions&) {}

}  // namespace duz::wiring
