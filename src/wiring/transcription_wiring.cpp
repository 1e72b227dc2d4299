#include "wiring/wiring.hpp"

namespace duz::wiring {

void wire_transcription(core::RunOptions&, core::commands::CommandBodies&) {}

}  // namespace duz::wiring
