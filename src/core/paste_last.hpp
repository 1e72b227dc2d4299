#pragma once
// Paste last transcript: the newest stored transcript pasted into the window that holds the
// foreground, for the Alt+Shift+Z chord and the command "paste_last_transcript". It touches no
// session state, plays no sound and tells the pill nothing.
#include <string>

#include <tl/expected.hpp>

#include "core/commands/command_table.hpp"
#include "framework/app.hpp"

namespace duz::core {

// Signed out: "auth:required" and the sign-in message. A history error is returned; an empty
// history (or a newest row the clean-up filter empties) types nothing and succeeds; a refused
// delivery succeeds too (the delivery job logs why); an uncertain one returns its message.
// Blocking: run as a task.
tl::expected<void, std::string> inject_last_transcript(const framework::AppHandle& app);

namespace commands {
CommandResult paste_last_transcript_command(const CommandContext& ctx);
}  // namespace commands

}  // namespace duz::core
