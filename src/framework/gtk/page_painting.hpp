#pragma once
// How the pages' web views paint where there is no graphics processor. WebKit composites a
// page's layers with OpenGL, which is then Mesa's software rasteriser (llvmpipe): by default it
// starts a thread per core and shares each frame's few tiles among all of them, so that for
// our small windows waking them costs more than the drawing (twice the CPU of the whole
// program while the pill's waveform moves). One thread that draws itself costs no more than
// painting without compositing. An opaque page may also paint without compositing at all,
// which spares its layers' memory; a page on a clear background may not (see gtk_window.cpp).
#include <filesystem>
#include <functional>

namespace duz::framework::gtk {

// Reads one environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Whether WebKit's OpenGL would run in software: `dri_folder` holds no DRM render node this
// user may open, or Mesa is told to render in software (LIBGL_ALWAYS_SOFTWARE).
bool software_rendering(const std::filesystem::path& dri_folder, const EnvLookup& env);

// The same for this machine: /dev/dri and the process environment.
bool software_rendering();

// Whether opaque views keep WebKit's compositing: with a graphics processor, or when WebKit's
// own WEBKIT_FORCE_COMPOSITING_MODE asks for it.
bool composite_opaque_pages(bool software, const EnvLookup& env);

// Before the first web process starts, on a machine that renders in software: the software
// rasteriser draws on the calling thread, unless the user has chosen its threads.
void limit_software_rasteriser(bool software);

// The variable limit_software_rasteriser set, else null: programs the host starts for the user
// (a browser, the sound settings) start without it, as they would without us.
const char* own_rasteriser_variable();

}  // namespace duz::framework::gtk
