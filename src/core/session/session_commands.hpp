#pragma once
// The session's commands: "start_recording", "start_auto_dictation", "stop_recording" and
// "cancel_recording" (all four run as tasks).
#include "core/commands/command_table.hpp"

namespace duz::core::session {

void add_session_commands(commands::CommandBodies& bodies);

}  // namespace duz::core::session
