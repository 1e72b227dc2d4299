/*
 * Turns chord texts into X11 key grabs on the root window and calls the registered handlers on
 * press and release. Registration resolves the text to a key code and modifiers, grabs them, and
 * records the chord only once the grab has succeeded. Events then arrive through a GDK filter,
 * which compares them with the recorded chords and keeps a held flag per chord, so each change of
 * state is reported once.
 */
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "framework/gtk/global_shortcuts.hpp"
#include "util/linux/x11_grab.hpp"

#include <X11/XKBlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace duz::framework::gtk {

namespace {

class GdkShortcuts final : public GlobalShortcutService {
 public:
  GdkShortcuts(::Display* display, ::Window root) : display_(display), root_(root) {
    // Without this, X reports auto-repeat as release and press pairs, and the held flag would flip
    // on each repeat.
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    // A null window makes the filter see events for all windows, the root included; removal must
    // name the same function and data.
    gdk_window_add_filter(nullptr, &GdkShortcuts::filter, this);
  }
  ~GdkShortcuts() override { gdk_window_remove_filter(nullptr, &GdkShortcuts::filter, this); }

  ServiceResult register_shortcut(const std::string& chord, ShortcutHandler handler) override {
    auto parsed = x11grab::parse_chord(chord);
    if (!parsed) return tl::unexpected(parsed.error());
    KeyCode code = XKeysymToKeycode(display_, parsed->keysym);
    if (code == 0) return tl::unexpected(fmt::format("The keyboard has no key for the shortcut \"{}\"", chord));
    GdkDisplay* gdk = gdk_display_get_default();
    // A refused grab comes back as an X error, which GDK treats as fatal unless trapped. Popping
    // the trap waits for the server and returns the error code, 0 for none.
    gdk_x11_display_error_trap_push(gdk);
    x11grab::grab_key(display_, root_, code, parsed->modifiers, false);
    gint error = gdk_x11_display_error_trap_pop(gdk);
    if (error != 0) {
      // Some Lock variants may have been grabbed before one failed, so they are released, unless
      // another chord text already holds the same key and modifiers.
      if (!is_grabbed(code, parsed->modifiers)) x11grab::ungrab_key(display_, root_, code, parsed->modifiers);
      if (error == BadAccess) {
        return tl::unexpected(fmt::format("The shortcut \"{}\" is already taken by another program", chord));
      }
      return tl::unexpected(fmt::format("The shortcut \"{}\" could not be registered (X error {})", chord, error));
    }
    // Registering the same text again adds a handler to the existing entry.
    auto& entry = chords_[chord];
    entry.code = code;
    entry.modifiers = parsed->modifiers;
    entry.handlers.push_back(std::move(handler));
    return {};
  }

  ServiceResult unregister_all() override {
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    for (const auto& [text, entry] : chords_) x11grab::ungrab_key(display_, root_, entry.code, entry.modifiers);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    chords_.clear();
    return {};
  }

  bool is_registered(const std::string& chord) const override { return chords_.count(chord) > 0; }

 private:
  struct Entry {
    KeyCode code = 0;
    unsigned int modifiers = 0;
    bool held = false;
    std::vector<ShortcutHandler> handlers;
  };

  bool is_grabbed(KeyCode code, unsigned int modifiers) const {
    for (const auto& [text, e] : chords_)
      if (e.code == code && e.modifiers == modifiers) return true;
    return false;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    return static_cast<GdkShortcuts*>(self)->on_event(*static_cast<XEvent*>(native));
  }

  GdkFilterReturn on_event(const XEvent& event) {
    if ((event.type != KeyPress && event.type != KeyRelease) || event.xkey.window != root_) return GDK_FILTER_CONTINUE;
    unsigned int state = x11grab::clean_state(event.xkey.state, x11grab::numlock_mask(display_));
    bool matched = false;
    // Handlers are copied and called after the loop, since one may register or unregister chords
    // and so change chords_.
    std::vector<std::pair<ShortcutHandler, ShortcutState>> calls;
    for (auto& [text, e] : chords_) {
      if (e.code != event.xkey.keycode) continue;
      bool press = event.type == KeyPress;
      // Modifiers count only for a press: with Ctrl+K, Ctrl may be let go before K, and the
      // release must still end the hold.
      if (press && e.modifiers != state) continue;
      matched = true;
      if (press == e.held) continue;  // repeats of a held chord; a release of one never pressed
      e.held = press;
      for (const auto& h : e.handlers) calls.emplace_back(h, press ? ShortcutState::Pressed : ShortcutState::Released);
    }
    for (auto& [handler, state_of] : calls) handler(state_of);
    return matched ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  ::Display* display_;
  ::Window root_;
  std::map<std::string, Entry> chords_;
};

}  // namespace

std::shared_ptr<GlobalShortcutService> make_global_shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::make_shared<GdkShortcuts>(gdk_x11_display_get_xdisplay(display), gdk_x11_get_default_root_xwindow());
}

}  // namespace duz::framework::gtk
