#pragma once
// The commands whose bodies come with later work. Each still runs the command surface's
// argument extraction and window check, then answers kNotAvailable. A body lands by setting
// its member of CommandBodies (command_table.hpp), in `default_command_bodies` or, for a body
// of another subsystem, in that subsystem's file under src/wiring/, and taking its name off
// this list; a unit test holds the list in step with the program's bodies.
#include <array>
#include <string_view>

namespace duz::core::commands {

inline constexpr std::string_view kNotAvailable = "not available in this build";

inline constexpr std::array<std::string_view, 8> kUnavailableCommands = {
    // settings
    "get_effective_hotkey",
    // dictation session
    "toggle_recording_cmd",
    // windows and system pages
    "open_mic_settings", "open_upgrade_page",
    // diagnostics and local models
    "get_diagnostics", "list_local_models", "delete_local_model", "download_local_model",
};

}  // namespace duz::core::commands
