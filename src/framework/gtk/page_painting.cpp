#include "framework/gtk/page_painting.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace duz::framework::gtk {

namespace {

// Mesa's reading of a boolean variable: only these words count as true.
bool env_true(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  return v == "1" || v == "true" || v == "yes" || v == "y";
}

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri_folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace

bool composite_pages(const std::filesystem::path& dri_folder, const EnvLookup& env) {
  // WebKit treats any value but "0" as set.
  if (const char* forced = env("WEBKIT_FORCE_COMPOSITING_MODE"); forced && std::string_view(forced) != "0") return true;
  if (env_true(env("LIBGL_ALWAYS_SOFTWARE"))) return false;
  return has_render_node(dri_folder);
}

bool composite_pages() {
  return composite_pages("/dev/dri", [](const char* name) { return std::getenv(name); });
}

}  // namespace duz::framework::gtk
