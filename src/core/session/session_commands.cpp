/*
 * Binds the four session commands to the session control functions and translates their results:
 * an error text passes through unchanged, a stop answers the committed text, and the others answer
 * JSON null.
 */
#include "core/session/session_commands.hpp"

#include "core/session_control.hpp"

namespace duz::core::session {

namespace {

using commands::CommandContext;
using commands::CommandResult;

// Null means no error, not that a new session began: start_recording_with_mode also succeeds when
// one is already recording.
CommandResult start_command(const CommandContext& c, bool auto_stop) {
  auto started = start_recording_with_mode(c.app, auto_stop, RecordingTrigger::Mic);
  if (!started) return tl::unexpected(started.error());
  return json::Json(nullptr);
}

}  // namespace

void add_session_commands(commands::CommandBodies& bodies) {
  bodies.start_recording = [](const CommandContext& c) { return start_command(c, false); };
  bodies.start_auto_dictation = [](const CommandContext& c) { return start_command(c, true); };
  bodies.stop_recording = [](const CommandContext& c) -> CommandResult {
    auto text = stop_and_commit(c.app);
    if (!text) return tl::unexpected(text.error());
    return json::Json(std::move(*text));
  };
  bodies.cancel_recording = [](const CommandContext& c) -> CommandResult {
    auto cancelled = cancel_session(c.app);
    if (!cancelled) return tl::unexpected(cancelled.error());
    return json::Json(nullptr);
  };
}

}  // namespace duz::core::session
