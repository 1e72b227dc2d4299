#include "core/text_target.hpp"

#include "core/commands/unavailable_commands.hpp"

namespace duz::core {

// Stand-ins until the text-target resolution lands.
std::optional<services::WindowHandle> main_window_hwnd(const framework::AppHandle&) { return std::nullopt; }
void capture_current_text_target(const framework::AppHandle&) {}
void text_target_poller(framework::AppHandle) {}
tl::expected<ResolvedTarget, std::string> resolve_text_target(const framework::AppHandle&) {
  return tl::unexpected(std::string(commands::kNotAvailable));
}

}  // namespace duz::core
