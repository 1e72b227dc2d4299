#pragma once
// Short command bodies of the core that answer at once: the sign-in report, the recording
// state, the updater's status and install, the device list, the diagnostics, the sound
// settings, and the pill's hit regions and dismiss flag. Each takes its extracted arguments (the window checks are the command
// surface's) and reaches shared records and neighbours through the managed-state store.
#include <vector>

#include "core/commands/command_table.hpp"

namespace duz::core::commands {

CommandResult auth_changed_command(const CommandContext& ctx, bool authenticated);
CommandResult get_recording_state_command(const CommandContext& ctx);
CommandResult updater_status_command(const CommandContext& ctx);
CommandResult updater_install_command(const CommandContext& ctx);
CommandResult get_devices_command(const CommandContext& ctx);
// The 15 diagnostics keys; "platform" is "linux". "local_model_downloaded": any file-system
// entry at the configured model's path (an unknown id counts as not downloaded).
CommandResult get_diagnostics_command(const CommandContext& ctx);
// Starts the desktop's sound settings through the opener service.
CommandResult open_mic_settings_command(const CommandContext& ctx);
CommandResult set_pill_hit_regions_command(const CommandContext& ctx, const std::vector<HitRect>& regions);
CommandResult set_pill_dismiss_armed_command(const CommandContext& ctx, bool armed);

}  // namespace duz::core::commands
