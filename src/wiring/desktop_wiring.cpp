#include "wiring/wiring.hpp"

namespace duz::wiring {

void wire_desktop(core::RunOptions&, core::commands::CommandBodies&) {}

}  // namespace duz::wiring
