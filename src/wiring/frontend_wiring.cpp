// The application context and the embedded pages.
#include "wiring/wiring.hpp"

namespace duz::wiring {

void wire_frontend(core::RunOptions&, core::commands::CommandBodies&) {}

}  // namespace duz::wiring
