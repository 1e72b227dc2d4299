/*
 * Builds the core's run options by passing one set of options and command bodies through the
 * subsystems in turn, then freezes the bodies as a shared constant.
 */
#include "wiring/wiring.hpp"

namespace duz::wiring {

core::RunOptions program_run_options(framework::HostFactory host) {
  core::RunOptions options;
  options.host = std::move(host);
  auto bodies = core::commands::default_command_bodies();
  wire_settings(options, bodies);
  wire_frontend(options, bodies);
  wire_audio(options, bodies);
  wire_transcription(options, bodies);
  wire_desktop(options, bodies);
  wire_account(options, bodies);
  wire_sound(options);
#if DUZ_TEST_HOOKS
  // Must follow wire_desktop, because it wraps the desktop neighbour it finds in the options.
  wire_test_desktop(options);
#endif
  options.bodies = std::make_shared<const core::commands::CommandBodies>(std::move(bodies));
  return options;
}

}  // namespace duz::wiring
