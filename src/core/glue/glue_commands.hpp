#pragma once
// Commands that connect the pages to the desktop integration and the web site: the chord the
// program actually listens on, the toggle of a session as the toggle chord does it, and the
// pricing section of the service's web site in the default browser.
#include <string>
#include <string_view>

#include "core/commands/command_table.hpp"

namespace duz::core::glue {

// The pricing section of the service's web site: the site's root address (the build setting
// DUZ_SITE_URL) followed by "#pricing".
std::string upgrade_page_url();

commands::CommandResult get_effective_hotkey_command(const commands::CommandContext& ctx);
commands::CommandResult toggle_recording_cmd_command(const commands::CommandContext& ctx);
commands::CommandResult open_upgrade_page_command(const commands::CommandContext& ctx);

}  // namespace duz::core::glue
