// Settings and local storage: the configuration, credential and history commands and the
// settings neighbour of the core.
#include "wiring/wiring.hpp"

namespace duz::wiring {

void wire_settings(core::RunOptions&, core::commands::CommandBodies&) {}

}  // namespace duz::wiring
