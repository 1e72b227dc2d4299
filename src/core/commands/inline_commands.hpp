#pragma once
// Short command bodies of the core that answer at once: the sign-in report, the recording
// state, the updater's status and install, the device list, and the pill's hit regions and
// dismiss flag. Each takes its extracted arguments (the window checks are the command
// surface's) and reaches shared records and neighbours through the managed-state store.
#include <vector>

#include "core/commands/command_table.hpp"

namespace duz::core::commands {

CommandResult auth_changed_command(const CommandContext& ctx, bool authenticated);
CommandResult get_recording_state_command(const CommandContext& ctx);
CommandResult updater_status_command(const CommandContext& ctx);
CommandResult updater_install_command(const CommandContext& ctx);
CommandResult get_devices_command(const CommandContext& ctx);
CommandResult set_pill_hit_regions_command(const CommandContext& ctx, const std::vector<HitRect>& regions);
CommandResult set_pill_dismiss_armed_command(const CommandContext& ctx, bool armed);

}  // namespace duz::core::commands
