#include "framework/gtk/gtk_window.hpp"

#include <cmath>

#include <fmt/format.h>

#include "framework/gtk/gtk_app.hpp"
#include "framework/gtk/page_protocol.hpp"
#include "framework/gtk/window_placement.hpp"
#include "util/log.hpp"

// Last: Xlib's macros (Always, None, ...) would break the headers above.
#include <gdk/gdkx.h>

namespace duz::framework::gtk {

namespace {

constexpr std::string_view kLog = "duz_framework::gtk";
// A web process that keeps crashing is not restarted for ever.
constexpr int kMaxPageRestarts = 3;

GdkRGBA rgba_of(std::uint32_t rgba) {
  return GdkRGBA{((rgba >> 24) & 0xFF) / 255.0, ((rgba >> 16) & 0xFF) / 255.0, ((rgba >> 8) & 0xFF) / 255.0,
                 (rgba & 0xFF) / 255.0};
}

int logical(std::int32_t physical, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(physical) / scale));
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

json::Json size_json(int w, int h) { return json::Json{{"width", w}, {"height", h}}; }
json::Json position_json(int x, int y) { return json::Json{{"x", x}, {"y", y}}; }

}  // namespace

GtkHostWindow::GtkHostWindow(GtkApp& app, WindowDescription description)
    : app_(app), description_(std::move(description)) {}

GtkHostWindow::~GtkHostWindow() { release_content(); }

void GtkHostWindow::release_content() {
  if (!content_) return;
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
  content_ = nullptr;
}

std::string GtkHostWindow::gone() const { return fmt::format("window `{}` no longer exists", description_.label); }

int GtkHostWindow::scale() const {
  if (!window_) return 1;
  int s = gtk_widget_get_scale_factor(window_);
  return s < 1 ? 1 : s;
}

WindowResult GtkHostWindow::build_main() {
  const auto& d = description_;
  window_ = gtk_window_new(d.override_redirect ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, d.title.c_str());
  gtk_window_set_role(win, d.label.c_str());
  int width = static_cast<int>(std::lround(d.width));
  int height = static_cast<int>(std::lround(d.height));
  gtk_window_set_default_size(win, width, height);
  if (d.min_width || d.min_height) {
    GdkGeometry hints{};
    hints.min_width = d.min_width ? static_cast<int>(std::lround(*d.min_width)) : 0;
    hints.min_height = d.min_height ? static_cast<int>(std::lround(*d.min_height)) : 0;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // GTK's own "not resizable" pins a window to the largest size it ever had; the program
  // resizes such windows itself, so the user is kept from resizing by size hints instead.
  fix_size_hints(width, height);
  gtk_window_set_decorated(win, d.decorations);
  gtk_window_set_keep_above(win, d.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, d.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, d.skip_taskbar);
  gtk_window_set_focus_on_map(win, d.focus);
  if (d.position) {
    gtk_window_move(win, static_cast<int>(std::lround(d.position->first)),
                    static_cast<int>(std::lround(d.position->second)));
  } else {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (d.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    } else {
      DUZ_WARN(kLog, "window `{}`: the screen has no RGBA visual; it will not be transparent", d.label);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  gtk_widget_add_events(window_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK | GDK_STRUCTURE_MASK);

  content_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler.data(),
                                                                              kHostWorld.data())) {
    return tl::unexpected(std::string("the page message handler could not be registered"));
  }
  g_signal_connect(content_, "script-message-with-reply-received::duz", G_CALLBACK(on_page_message), this);
  add_script(content_, host_world_script(), kHostWorld.data());
  add_script(content_, page_world_script(d.label, app_.open_links_script(), app_.software_rendering()), nullptr);

  // Related to a view that is already alive, the new view shares its web process (and so its
  // web context) instead of starting one more. Its content manager and its settings stay its
  // own: a shared manager would deliver this page's calls to the other window's handler.
  WebKitSettings* own_settings = webkit_settings_new();
  // Set before the view exists, so that its page never enters compositing to leave it again.
  // Only an opaque view may leave compositing: WebKit then lays each painted change over the
  // old picture, which a page on a clear background shows as the remains of every frame (a
  // faded-out element stays, darker with every frame of its fade).
  bool opaque = !d.transparent && (!d.background_rgba || (*d.background_rgba & 0xFF) == 0xFF);
  if (!app_.composite_opaque_pages() && opaque) {
    webkit_settings_set_hardware_acceleration_policy(own_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (WebKitWebView* related = app_.process_anchor()) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content_,
                                         "settings", own_settings, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                         content_, "settings", own_settings, nullptr));
  }
  g_object_unref(own_settings);
  app_.offer_process_anchor(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#if DUZ_TEST_HOOKS
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  if (d.background_rgba) {
    GdkRGBA c = rgba_of(*d.background_rgba);
    webkit_web_view_set_background_color(view_, &c);
  } else if (d.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  pool_trim_ = std::make_unique<UploadPoolTrim>(window_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  // Before the view's own handlers, which see every event as well.
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_release), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  gtk_widget_show(GTK_WIDGET(view_));
  // Realised now, so that the window has its native handle before it is first shown.
  gtk_widget_realize(window_);
  if (d.override_redirect) place_main();
  webkit_web_view_load_uri(view_, page_uri(d.page).c_str());
  if (d.visible) return show_main();
  return {};
}

// ---- operations ---------------------------------------------------------------------------

void GtkHostWindow::fix_size_hints(int width, int height) {
  // Override-redirect windows have no window manager that would let the user resize them.
  if (description_.resizable || description_.override_redirect) return;
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

WindowResult GtkHostWindow::show_main() {
  if (!window_) return tl::unexpected(gone());
  if (description_.focus && !description_.override_redirect) {
    gtk_window_present(GTK_WINDOW(window_));
  } else {
    gtk_widget_show(window_);
    // Window managers do not restack override-redirect windows: raise it ourselves.
    if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
  }
  return {};
}

WindowResult GtkHostWindow::show() {
  auto self = shared_from_this();
  return app_.on_main<WindowResult>([self] { return self->show_main(); });
}

WindowResult GtkHostWindow::hide() {
  auto self = shared_from_this();
  return app_.on_main<WindowResult>([self]() -> WindowResult {
    if (!self->window_) return tl::unexpected(self->gone());
    self->dragging_ = false;
    if (self->painting_) self->painting_->release();
    gtk_widget_hide(self->window_);
    return {};
  });
}

WindowResult GtkHostWindow::set_focus() {
  auto self = shared_from_this();
  return app_.on_main<WindowResult>([self]() -> WindowResult {
    if (!self->window_) return tl::unexpected(self->gone());
    GdkWindow* gw = gtk_widget_get_window(self->window_);
    guint32 time = gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(self->window_), time);
    return {};
  });
}

WindowResult GtkHostWindow::unminimize() {
  auto self = shared_from_this();
  return app_.on_main<WindowResult>([self]() -> WindowResult {
    if (!self->window_) return tl::unexpected(self->gone());
    gtk_window_deiconify(GTK_WINDOW(self->window_));
    return {};
  });
}

tl::expected<bool, std::string> GtkHostWindow::is_visible() const {
  auto self = std::const_pointer_cast<GtkHostWindow>(shared_from_this());
  return app_.on_main<tl::expected<bool, std::string>>([self]() -> tl::expected<bool, std::string> {
    if (!self->window_) return tl::unexpected(self->gone());
    return gtk_widget_get_visible(self->window_) != FALSE;
  });
}

tl::expected<bool, std::string> GtkHostWindow::is_minimized() const {
  auto self = std::const_pointer_cast<GtkHostWindow>(shared_from_this());
  return app_.on_main<tl::expected<bool, std::string>>([self]() -> tl::expected<bool, std::string> {
    if (!self->window_) return tl::unexpected(self->gone());
    return self->minimized_;
  });
}

WindowResult GtkHostWindow::eval(std::string_view script) {
  auto self = shared_from_this();
  std::string text(script);
  return app_.on_main<WindowResult>([self, text]() -> WindowResult {
    if (!self->view_) return tl::unexpected(self->gone());
    webkit_web_view_evaluate_javascript(self->view_, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

void GtkHostWindow::place_main() {
  const auto& d = description_;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return;
  LogicalFrame frame{0, 0, static_cast<int>(std::lround(d.width)), static_cast<int>(std::lround(d.height))};
  if (d.position) {
    frame.x = static_cast<int>(std::lround(d.position->first));
    frame.y = static_cast<int>(std::lround(d.position->second));
  }
  GdkDisplay* display = gdk_window_get_display(gw);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor && d.position) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    LogicalRect placed = first_frame_on({frame.x, frame.y, frame.width, frame.height},
                                        {area.x, area.y, area.width, area.height},
                                        static_cast<int>(std::lround(d.bottom_margin)));
    frame.x = placed.x;
    frame.y = placed.y;
  }
  // GTK places such a window only when it maps it; it goes to its place now, so that it is
  // there while hidden too.
  gtk_window_move(GTK_WINDOW(window_), frame.x, frame.y);
  gdk_window_move(gw, frame.x, frame.y);
  placed_ = frame;
  // A resize keeps the old pixels around the centre until the next paint (the default drops
  // them), so the server itself never shows the old picture at the new corner.
  XSetWindowAttributes attributes{};
  attributes.bit_gravity = CenterGravity;
  XChangeWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), CWBitGravity, &attributes);
  // Test builds log how long each kept picture stood in for the page (bench/floor measures it).
  painting_ = std::make_unique<SettledPainting>(window_, view_, [this](std::chrono::milliseconds held, std::string_view by) {
    app_.test_log(json::Json{{"host", "settled"}, {"label", label()}, {"held_ms", held.count()}, {"ended_by", by}});
  });
  painting_->moved(frame.x, frame.y);
  g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
}

WindowResult GtkHostWindow::set_frame_main(const PhysicalFrame& f) {
  if (!window_) return tl::unexpected(gone());
  if (f.width <= 0 || f.height <= 0) return tl::unexpected(fmt::format("invalid window size {}x{}", f.width, f.height));
  int s = scale();
  LogicalFrame to{logical(f.x, s), logical(f.y, s), std::max(1, logical(f.width, s)), std::max(1, logical(f.height, s))};
  fix_size_hints(to.width, to.height);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (placed_ && gw) {
    // One move-resize request: a move and then a resize would each show a frame of their own.
    const bool resized = to.width != placed_->width || to.height != placed_->height;
    if (painting_) {
      if (resized && gtk_widget_get_mapped(window_)) painting_->resize(to.x, to.y, to.width, to.height);
      else painting_->moved(to.x, to.y);
    }
    placed_ = to;
    gdk_window_move_resize(gw, to.x, to.y, to.width, to.height);
    // GTK's own idea of the frame follows; the requests it sends for it change nothing more.
    gtk_window_move(GTK_WINDOW(window_), to.x, to.y);
    gtk_window_resize(GTK_WINDOW(window_), to.width, to.height);
    return {};
  }
  // Neither restacks nor activates the window.
  gtk_window_move(GTK_WINDOW(window_), to.x, to.y);
  gtk_window_resize(GTK_WINDOW(window_), to.width, to.height);
  requested_ = to;
  if (last_width_ == to.width && last_height_ == to.height) requested_.reset();  // no configure will come for the size
  return {};
}

WindowResult GtkHostWindow::set_frame(const PhysicalFrame& frame) {
  auto self = shared_from_this();
  return app_.on_main<WindowResult>([self, frame] { return self->set_frame_main(frame); });
}

PhysicalFrame GtkHostWindow::outer_frame_main() const {
  int s = scale();
  if (placed_) return {placed_->x * s, placed_->y * s, placed_->width * s, placed_->height * s};
  if (requested_) return {requested_->x * s, requested_->y * s, requested_->width * s, requested_->height * s};
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (gw && gtk_widget_get_mapped(window_)) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return {r.x * s, r.y * s, r.width * s, r.height * s};
  }
  // Not mapped yet: where GTK will place it.
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {x * s, y * s, w * s, h * s};
}

tl::expected<PhysicalFrame, std::string> GtkHostWindow::frame() const {
  auto self = std::const_pointer_cast<GtkHostWindow>(shared_from_this());
  return app_.on_main<tl::expected<PhysicalFrame, std::string>>(
      [self]() -> tl::expected<PhysicalFrame, std::string> {
        if (!self->window_) return tl::unexpected(self->gone());
        return self->outer_frame_main();
      });
}

WindowResult GtkHostWindow::set_shadow(bool) {
  // X11 windows draw no shadow of their own; a compositor's shadow is its own setting.
  return {};
}

tl::expected<std::int64_t, std::string> GtkHostWindow::native_handle() const {
  auto self = std::const_pointer_cast<GtkHostWindow>(shared_from_this());
  return app_.on_main<tl::expected<std::int64_t, std::string>>([self]() -> tl::expected<std::int64_t, std::string> {
    if (!self->window_) return tl::unexpected(self->gone());
    GdkWindow* gw = gtk_widget_get_window(self->window_);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return tl::unexpected(fmt::format("window `{}` has no X window", self->label()));
    return static_cast<std::int64_t>(gdk_x11_window_get_xid(gw));
  });
}

WindowResult GtkHostWindow::close_main() {
  if (!window_) return tl::unexpected(gone());
  bool prevented = false;
  deliver(WindowEvent{WindowEvent::Kind::CloseRequested, &prevented});
  if (prevented) return {};
  return destroy_main();
}

WindowResult GtkHostWindow::close() {
  auto self = shared_from_this();
  return app_.on_main<WindowResult>([self] { return self->close_main(); });
}

WindowResult GtkHostWindow::destroy_main() {
  if (!window_) return tl::unexpected(gone());
  gtk_widget_destroy(window_);  // on_destroy does the rest
  return {};
}

WindowResult GtkHostWindow::destroy() {
  auto self = shared_from_this();
  return app_.on_main<WindowResult>([self] { return self->destroy_main(); });
}

void GtkHostWindow::on_window_event(std::function<void(const WindowEvent&)> handler) {
  handlers_.lock(kLog, "on_window_event")->push_back(std::move(handler));
}

void GtkHostWindow::deliver(const WindowEvent& event) {
  auto handlers = *handlers_.lock(kLog, "deliver");
  for (const auto& h : handlers) h(event);
}

// ---- page-facing state ---------------------------------------------------------------------

bool GtkHostWindow::listens_to(const std::string& event) const {
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void GtkHostWindow::add_listener(const std::string& event, std::uint64_t id) { listeners_[event][id] = true; }

void GtkHostWindow::remove_listener(const std::string& event, std::uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

std::string GtkHostWindow::current_uri() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

tl::expected<json::Json, std::string> GtkHostWindow::window_command(std::string_view name) {
  if (!window_) return tl::unexpected(gone());
  GtkWindow* win = GTK_WINDOW(window_);
  int s = scale();
  if (name == "outer_position") {
    auto f = outer_frame_main();
    return position_json(f.x, f.y);
  }
  if (name == "outer_size") {
    auto f = outer_frame_main();
    return size_json(f.width, f.height);
  }
  // Frameless: the inner frame is the outer one.
  if (name == "inner_position" && placed_) return position_json(placed_->x * s, placed_->y * s);
  if (name == "inner_size" && placed_) return size_json(placed_->width * s, placed_->height * s);
  if (name == "inner_position" && requested_) return position_json(requested_->x * s, requested_->y * s);
  if (name == "inner_size" && requested_) return size_json(requested_->width * s, requested_->height * s);
  if (name == "inner_position") {
    int x = 0, y = 0;
    if (GdkWindow* gw = gtk_widget_get_window(window_); gw && gtk_widget_get_mapped(window_)) {
      gdk_window_get_origin(gw, &x, &y);
    } else {
      gtk_window_get_position(win, &x, &y);
    }
    return position_json(x * s, y * s);
  }
  if (name == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    return size_json(w * s, h * s);
  }
  if (name == "scale_factor") return json::Json(s);
  if (name == "is_maximized") return json::Json(maximized_);
  if (name == "is_minimized") return json::Json(minimized_);
  if (name == "is_visible") return json::Json(gtk_widget_get_visible(window_) != FALSE);
  if (name == "is_focused") return json::Json(gtk_window_is_active(win) != FALSE);
  if (name == "is_decorated") return json::Json(description_.decorations);
  if (name == "is_resizable") return json::Json(description_.resizable);
  if (name == "title") return json::Json(std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : ""));
  auto done = [](WindowResult r) -> tl::expected<json::Json, std::string> {
    if (!r) return tl::unexpected(r.error());
    return json::Json(nullptr);
  };
  if (name == "minimize") {
    gtk_window_iconify(win);
    return json::Json(nullptr);
  }
  if (name == "maximize") {
    gtk_window_maximize(win);
    return json::Json(nullptr);
  }
  if (name == "unmaximize") {
    gtk_window_unmaximize(win);
    return json::Json(nullptr);
  }
  if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
    if (maximized_) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
    return json::Json(nullptr);
  }
  if (name == "close") return done(close_main());
  if (name == "show") return done(show_main());
  if (name == "hide") {
    if (painting_) painting_->release();
    gtk_widget_hide(window_);
    return json::Json(nullptr);
  }
  if (name == "set_focus") {
    GdkWindow* gw = gtk_widget_get_window(window_);
    gtk_window_present_with_time(win, gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME);
    return json::Json(nullptr);
  }
  if (name == "start_dragging") return done(start_dragging_main());
  return tl::unexpected(fmt::format("Command plugin:window|{} not found", name));
}

WindowResult GtkHostWindow::start_dragging_main() {
  if (!window_ || !gtk_widget_get_mapped(window_)) return tl::unexpected(gone());
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return tl::unexpected(std::string("no pointer to drag with"));
  int px = 0, py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  if (!description_.override_redirect) {
    GdkWindow* gw = gtk_widget_get_window(window_);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, px, py, gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME);
    return {};
  }
  // Nobody else moves an override-redirect window: it follows the pointer until the release.
  // The press that asks for the drag holds the pointer for the view already (the server's own
  // grab while a button is down); a grab of our own would only tell the page of crossings that
  // never were, and it would then miss the real leave that comes after.
  GdkModifierType buttons{};
  gdk_device_get_state(pointer, gtk_widget_get_window(window_), nullptr, &buttons);
  if (!(buttons & GDK_BUTTON1_MASK)) return tl::unexpected(std::string("no button is held to drag with"));
  dragging_ = true;
  drag_pointer_x_ = px;
  drag_pointer_y_ = py;
  if (placed_) {
    drag_window_x_ = placed_->x;
    drag_window_y_ = placed_->y;
  } else {
    gtk_window_get_position(GTK_WINDOW(window_), &drag_window_x_, &drag_window_y_);
  }
  return {};
}

// ---- signals -------------------------------------------------------------------------------

gboolean GtkHostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  auto keep = w->shared_from_this();
  (void)w->close_main();
  return TRUE;  // close_main destroyed the window unless a handler kept it
}

void GtkHostWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  auto keep = w->shared_from_this();
  w->painting_.reset();
  w->pool_trim_.reset();
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->listeners_.clear();
  // Let go of the page's content manager here, on the main thread: a worker may hold the
  // last reference to this window and would otherwise release a WebKit object of its own.
  w->release_content();
  w->deliver(WindowEvent{WindowEvent::Kind::Destroyed, nullptr});
  w->app_.window_destroyed(w->description_.label);
}

gboolean GtkHostWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  if (w->requested_ && w->requested_->width == e->width && w->requested_->height == e->height) w->requested_.reset();
  if (w->last_width_ != e->width || w->last_height_ != e->height) {
    bool first = w->last_width_ < 0;
    w->last_width_ = e->width;
    w->last_height_ = e->height;
    if (!first) {
      w->deliver(WindowEvent{WindowEvent::Kind::Resized, nullptr});
      int s = w->scale();
      (void)w->app_.emit_to(w->description_.label, kResizedEvent, size_json(e->width * s, e->height * s));
    }
  }
  if (!w->positioned_ || w->last_x_ != e->x || w->last_y_ != e->y) {
    bool first = !w->positioned_;
    w->positioned_ = true;
    w->last_x_ = e->x;
    w->last_y_ = e->y;
    if (!first) w->deliver(WindowEvent{WindowEvent::Kind::Moved, nullptr});
  }
  return FALSE;
}

gboolean GtkHostWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  return w->painting_ && w->painting_->draw(cr) ? TRUE : FALSE;
}

gboolean GtkHostWindow::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  w->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  w->maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean GtkHostWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  w->focused_ = true;
  w->deliver(WindowEvent{WindowEvent::Kind::Focused, nullptr});
  return FALSE;
}

gboolean GtkHostWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  w->focused_ = false;
  w->deliver(WindowEvent{WindowEvent::Kind::Unfocused, nullptr});
  return FALSE;
}

gboolean GtkHostWindow::on_motion(GtkWidget*, GdkEventMotion* e, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  if (!w->dragging_ || !w->window_) return FALSE;
  // A release that went elsewhere ended the drag all the same.
  if (!(e->state & GDK_BUTTON1_MASK)) {
    w->dragging_ = false;
    return FALSE;
  }
  int x = w->drag_window_x_ + static_cast<int>(std::lround(e->x_root - w->drag_pointer_x_));
  int y = w->drag_window_y_ + static_cast<int>(std::lround(e->y_root - w->drag_pointer_y_));
  gtk_window_move(GTK_WINDOW(w->window_), x, y);
  if (w->placed_) {
    w->placed_->x = x;
    w->placed_->y = y;
    if (w->painting_) w->painting_->moved(x, y);
  }
  return TRUE;
}

gboolean GtkHostWindow::on_release(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->dragging_ = false;
  return FALSE;  // the page sees the release of its press
}

void GtkHostWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  auto keep = w->shared_from_this();
  switch (event) {
    case WEBKIT_LOAD_STARTED: w->app_.page_load(*w, PageLoadPhase::Started); break;
    // A new document replaced the old one, and with it every listener the old one had.
    case WEBKIT_LOAD_COMMITTED: w->listeners_.clear(); break;
    case WEBKIT_LOAD_FINISHED:
      w->crashes_ = 0;
      w->app_.page_load(*w, PageLoadPhase::Finished);
      break;
    default: break;
  }
}

gboolean GtkHostWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = request ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_page_uri(uri) || uri == "about:blank")) {
    return FALSE;
  }
  DUZ_WARN(kLog, "window `{}`: refused to open {}", w->description_.label, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkHostWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  DUZ_WARN(kLog, "window `{}`: refused a new window", w->description_.label);
  return nullptr;
}

gboolean GtkHostWindow::on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  auto keep = w->shared_from_this();
  std::string uri = w->current_uri();
  if (!is_own_page_uri(uri)) {
    // Only our own pages may talk to the host; anything else gets no answer.
    DUZ_WARN(kLog, "window `{}`: ignored a message from {}", w->description_.label, uri);
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // Called from C: what the call's handling throws ends here. A command's own body is caught
  // where it runs, and a call whose responder is let go unanswered is answered with an error.
  try {
    std::string message = text ? text : "";
    g_free(text);
    text = nullptr;
    w->app_.handle_page_call(*w, message, reply, jsc_value_get_context(value));
  } catch (const std::exception& e) {
    g_free(text);
    DUZ_ERROR(kLog, "window `{}`: a page call failed: {}", w->description_.label, e.what());
  } catch (...) {
    g_free(text);
    DUZ_ERROR(kLog, "window `{}`: a page call failed: unknown exception", w->description_.label);
  }
  return TRUE;
}

void GtkHostWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  DUZ_ERROR(kLog, "window `{}`: the page's web process ended ({})", w->description_.label,
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or ended");
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (++w->crashes_ > kMaxPageRestarts) return;
  webkit_web_view_reload(view);
}

}  // namespace duz::framework::gtk
