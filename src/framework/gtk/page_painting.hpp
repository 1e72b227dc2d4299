#pragma once
// How the pages' web views paint. WebKit composites a page's layers with OpenGL by default;
// without a graphics processor that OpenGL is Mesa's software rasteriser, which costs the web
// process several times the CPU of painting the page straight into its window (and keeps one
// rasteriser thread per core waking on every frame). The pages look the same either way: they
// use nothing that only a composited page can show.
#include <filesystem>
#include <functional>

namespace duz::framework::gtk {

// Reads one environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Whether the web views should keep WebKit's compositing: only when the web process can draw
// with a graphics processor, that is when `dri_folder` holds a DRM render node this user may
// open and Mesa is not told to render in software (LIBGL_ALWAYS_SOFTWARE). WebKit's own
// WEBKIT_FORCE_COMPOSITING_MODE keeps compositing regardless.
bool composite_pages(const std::filesystem::path& dri_folder, const EnvLookup& env);

// The same for this machine: /dev/dri and the process environment.
bool composite_pages();

}  // namespace duz::framework::gtk
