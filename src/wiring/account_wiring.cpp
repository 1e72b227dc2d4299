#include "wiring/wiring.hpp"

namespace duz::wiring {

void wire_account(core::RunOptions&, core::commands::CommandBodies&) {}

}  // namespace duz::wiring
