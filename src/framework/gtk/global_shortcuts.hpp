#pragma once
// The GTK host's global shortcuts: passive grabs of each chord on the root window of GDK's
// own X connection (every Lock/NumLock variant), with detectable auto-repeat, so a held chord
// reports one press and then its release. Handlers run on the main thread, inside GDK's event
// filter. Internal to src/framework/gtk.
#include <memory>

#include "framework/services.hpp"

namespace duz::framework::gtk {

// Null when the display is not an X11 one.
std::shared_ptr<GlobalShortcutService> make_global_shortcuts();

}  // namespace duz::framework::gtk
