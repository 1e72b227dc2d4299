#pragma once
// The commands whose bodies come with later work. Each still runs the command surface's
// argument extraction and window check, then answers kNotAvailable. A body lands by setting
// its member of CommandBodies (command_table.hpp) in `default_command_bodies` and taking its
// name off this list; a unit test holds the two in step.
#include <array>
#include <string_view>

namespace duz::core::commands {

inline constexpr std::string_view kNotAvailable = "not available in this build";

inline constexpr std::array<std::string_view, 29> kUnavailableCommands = {
    // settings and keys
    "get_config", "set_config", "has_api_key", "auth_get_token", "auth_set_token", "auth_clear_token",
    "provider_key_set", "provider_key_has", "provider_key_clear", "get_effective_hotkey",
    "get_telemetry_consent", "set_telemetry_consent",
    // history
    "history_get", "history_stats", "history_clear", "history_daily_totals",
    // dictation session
    "start_recording", "start_auto_dictation", "stop_recording", "cancel_recording", "paste_last_transcript",
    "toggle_recording_cmd", "check_text_target",
    // windows and system pages
    "open_mic_settings", "open_upgrade_page",
    // diagnostics and local models
    "get_diagnostics", "list_local_models", "delete_local_model", "download_local_model",
};

}  // namespace duz::core::commands
