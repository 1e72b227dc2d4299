#include "framework/gtk/page_painting.hpp"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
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

constexpr PaintingVariable kSoftwarePainting[] = {
    {"LP_NUM_THREADS", "0"},
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
};
// Which of kSoftwarePainting this process set; written once, before any thread reads it.
std::atomic<unsigned> own_variables{0};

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

std::vector<PaintingVariable> software_painting_variables(bool software, const EnvLookup& env) {
  std::vector<PaintingVariable> out;
  if (!software) return out;
  for (const auto& v : kSoftwarePainting) {
    if (!env(v.name)) out.push_back(v);
  }
  return out;
}

void choose_software_painting(bool software) {
  // The web processes inherit this environment. Set while the host is still starting, before
  // GTK and WebKit run threads of their own.
  unsigned set = 0;
  for (const auto& v : software_painting_variables(software, process_env)) {
    g_setenv(v.name, v.value, TRUE);
    for (unsigned i = 0; i < std::size(kSoftwarePainting); ++i) {
      if (std::string_view(kSoftwarePainting[i].name) == v.name) set |= 1u << i;
    }
  }
  own_variables = set;
}

std::vector<const char*> own_painting_variables() {
  std::vector<const char*> out;
  const unsigned set = own_variables;
  for (unsigned i = 0; i < std::size(kSoftwarePainting); ++i) {
    if (set & (1u << i)) out.push_back(kSoftwarePainting[i].name);
  }
  return out;
}

}  // namespace duz::framework::gtk
