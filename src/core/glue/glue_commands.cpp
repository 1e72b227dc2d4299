/*
 * Each command finds its service through the command context, makes one call and answers with
 * JSON. A failure is returned as text instead of thrown, and commands with nothing to report
 * answer null.
 */
#include "core/glue/glue_commands.hpp"

#include "context/build_settings.hpp"
#include "core/services/neighbours.hpp"

namespace duz::core::glue {

using json::Json;

namespace {
// A missing key and a value of another type both give an empty string, so a damaged setting
// doesn't throw.
std::string text_or_empty(const Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::string upgrade_page_url() { return std::string(context::build::kSiteUrl) + "#pricing"; }

commands::CommandResult get_effective_hotkey_command(const commands::CommandContext& ctx) {
  auto neighbours = ctx.app->state<services::Neighbours>();
  // The configuration is loaded on each call, so the answer follows the settings as they are now.
  auto config = neighbours->settings->load_config();
  if (!config) return tl::unexpected(config.error());
  return Json(neighbours->desktop->effective_hotkey(text_or_empty(*config, "hotkey"),
                                                    text_or_empty(*config, "trigger_mode")));
}

commands::CommandResult toggle_recording_cmd_command(const commands::CommandContext& ctx) {
  ctx.app->state<services::Neighbours>()->desktop->toggle_recording(ctx.app);
  return Json(nullptr);
}

commands::CommandResult open_upgrade_page_command(const commands::CommandContext& ctx) {
  const auto& opener = ctx.app->services().opener;
  // The opener is optional in the framework, so its absence is an ordinary error.
  if (!opener) return tl::unexpected(framework::service_not_registered("opener"));
  if (auto opened = opener->open_url(upgrade_page_url(), std::nullopt); !opened) return tl::unexpected(opened.error());
  return Json(nullptr);
}

}  // namespace duz::core::glue
