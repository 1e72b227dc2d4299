#pragma once
// How the pages' web views paint where there is no graphics processor. WebKit composites a
// page's layers with OpenGL, which is then Mesa's software rasteriser (llvmpipe): by default it
// starts a thread per core and shares each frame's few tiles among all of them, so that for
// our small windows waking them costs more than the drawing (twice the CPU of the whole
// program while the pill's waveform moves). One thread that draws itself costs no more than
// painting without compositing. WebKit also paints the layers' content through OpenGL by
// default (Skia on the GPU, here Mesa's rasteriser again, on painting threads of its own);
// Skia's own CPU rasteriser paints the same pixels for less: a few points of a core less while
// the waveform moves, 9-14 MiB less memory, and the page's first frames at a new size come
// sooner after a change of the pill's state (its window shows the previous picture until
// then). The layers are still composited. An opaque page may also paint without compositing
// at all, which spares its layers' memory; a page on a clear background may not (see
// gtk_window.cpp).
#include <filesystem>
#include <functional>
#include <vector>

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

// One environment variable that the web processes inherit.
struct PaintingVariable {
  const char* name;
  const char* value;
};

// What a machine that renders in software is given, each only when the user has not set it
// (an empty value counts as set): Mesa's rasteriser draws on the calling thread
// (LP_NUM_THREADS=0), and WebKit paints with Skia's CPU rasteriser
// (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1). Nothing with a graphics processor.
std::vector<PaintingVariable> software_painting_variables(bool software, const EnvLookup& env);

// Before the first web process starts: sets software_painting_variables for this process.
void choose_software_painting(bool software);

// The variables choose_software_painting set: programs the host starts for the user (a
// browser, the sound settings) start without them, as they would without us.
std::vector<const char*> own_painting_variables();

}  // namespace duz::framework::gtk
