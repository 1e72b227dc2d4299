#include "framework/gtk/page_painting.hpp"

#include <glib.h>
#include <unistd.h>

#include <atomic>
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
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (path.filename().string().rfind("renderD", 0) == 0 && ::access(path.c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

const char* process_env(const char* name) { return std::getenv(name); }

constexpr const char* kRasteriserThreads = "LP_NUM_THREADS";
std::atomic<bool> rasteriser_limited{false};

}  // namespace

bool software_rendering(const std::filesystem::path& dri_folder, const EnvLookup& env) {
  return env_true(env("LIBGL_ALWAYS_SOFTWARE")) || !has_render_node(dri_folder);
}

bool software_rendering() { return software_rendering("/dev/dri", process_env); }

bool composite_opaque_pages(bool software, const EnvLookup& env) {
  // WebKit treats any value but "0" as set.
  const char* forced = env("WEBKIT_FORCE_COMPOSITING_MODE");
  return !software || (forced && std::string_view(forced) != "0");
}

void limit_software_rasteriser(bool software) {
  // The web processes inherit this environment. Set while the host is still starting, before
  // GTK and WebKit run threads of their own.
  if (!software || g_getenv(kRasteriserThreads)) return;
  g_setenv(kRasteriserThreads, "0", TRUE);
  rasteriser_limited = true;
}

const char* own_rasteriser_variable() { return rasteriser_limited ? kRasteriserThreads : nullptr; }

}  // namespace duz::framework::gtk
