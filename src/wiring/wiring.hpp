#pragma once
// The composition root: the neighbours and command bodies of every subsystem, put into the
// core's run options. Each subsystem's adapters live in a file of their own here, so the core
// never includes a subsystem's headers.
#include "core/run.hpp"

namespace duz::wiring {

// Run options for `host` with every neighbour and command body of the program.
core::RunOptions program_run_options(framework::HostFactory host);

// One per subsystem; each fills the neighbours and bodies it provides.
void wire_settings(core::RunOptions& options, core::commands::CommandBodies& bodies);
void wire_frontend(core::RunOptions& options, core::commands::CommandBodies& bodies);
void wire_audio(core::RunOptions& options, core::commands::CommandBodies& bodies);
void wire_transcription(core::RunOptions& options, core::commands::CommandBodies& bodies);
void wire_desktop(core::RunOptions& options, core::commands::CommandBodies& bodies);
void wire_account(core::RunOptions& options, core::commands::CommandBodies& bodies);
// The confirmation sound of a delivered text.
void wire_sound(core::RunOptions& options);

#if DUZ_TEST_HOOKS
// DUZIVUROVERI_TEST_DESKTOP=scripted: focus and delivery scripted through the test bridge
// around the desktop that is built (test_desktop.cpp).
void wire_test_desktop(core::RunOptions& options);
#endif

}  // namespace duz::wiring
