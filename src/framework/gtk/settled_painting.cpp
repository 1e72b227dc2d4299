#include "framework/gtk/settled_painting.hpp"

#include <string>
#include <utility>

#include "framework/gtk/page_protocol.hpp"

namespace duz::framework::gtk {

namespace {

// Resolves once the page's viewport has the size asked for and two more frames have been
// drawn: the first of them lays out and paints at that size, the second starts only after it
// was handed on. The host's own limit ends a wait that a hidden or stalled page never ends.
constexpr const char* kSettleScript = R"JS(
return await new Promise((resolve) => {
  let seen = -1;
  const next = () => requestAnimationFrame(() => {
    if (seen < 0) {
      if (Math.abs(innerWidth - width) <= 1 && Math.abs(innerHeight - height) <= 1) seen = 0;
    } else {
      seen += 1;
    }
    if (seen >= 2) resolve(true);
    else next();
  });
  next();
});
)JS";

struct Picture {
  cairo_surface_t* surface = nullptr;
  int x = 0, y = 0;  // where it was on the screen
  std::chrono::steady_clock::time_point since;
};

// The view's current frame as it paints it, in a surface of its own.
cairo_surface_t* picture_of(GtkWidget* view) {
  GdkWindow* gw = gtk_widget_get_window(view);
  if (!gw) return nullptr;
  const int scale = gtk_widget_get_scale_factor(view);
  const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
  if (width <= 0 || height <= 0) return nullptr;
  cairo_surface_t* surface = gdk_window_create_similar_image_surface(gw, CAIRO_FORMAT_ARGB32, width * scale, height * scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(view, cr);
  cairo_destroy(cr);
  return surface;
}

}  // namespace

struct SettledPainting::State {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<Picture> held;
  int x = 0, y = 0;  // the window's place now
  std::uint64_t generation = 0;
  SettledPainting::HoldReport report;

  void drop() {
    if (held && held->surface) cairo_surface_destroy(held->surface);
    held.reset();
  }
  void release(std::uint64_t of, std::string_view ended_by) {
    if (of != generation || !held) return;
    const auto held_for = std::chrono::steady_clock::now() - held->since;
    drop();
    gtk_widget_queue_draw(window);
    if (report) report(std::chrono::duration_cast<std::chrono::milliseconds>(held_for), ended_by);
  }
};

namespace {

struct Pending {
  std::weak_ptr<void> state;
  std::uint64_t generation;
};

}  // namespace

SettledPainting::SettledPainting(GtkWidget* window, WebKitWebView* view, HoldReport report)
    : state_(std::make_shared<State>()) {
  state_->window = window;
  state_->view = view;
  state_->report = std::move(report);
}

SettledPainting::~SettledPainting() { state_->drop(); }

bool SettledPainting::holding() const { return state_->held.has_value(); }

void SettledPainting::resize(int x, int y, int width, int height) {
  State& s = *state_;
  // A change during a hold keeps the older picture: it is the one on the screen.
  if (!s.held) {
    if (cairo_surface_t* surface = picture_of(GTK_WIDGET(s.view))) s.held = Picture{surface, s.x, s.y, std::chrono::steady_clock::now()};
  }
  s.x = x;
  s.y = y;
  if (!s.held) return;
  ++s.generation;
  settle(width, height);
}

void SettledPainting::moved(int x, int y) {
  State& s = *state_;
  if (s.held) {
    s.held->x += x - s.x;
    s.held->y += y - s.y;
  }
  s.x = x;
  s.y = y;
}

void SettledPainting::release() {
  if (!state_->held) return;
  state_->release(state_->generation, "released");
}

void SettledPainting::settle(int width, int height) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "width", g_variant_new_int32(width));
  g_variant_builder_add(&args, "{sv}", "height", g_variant_new_int32(height));
  const std::string world(kHostWorld);
  webkit_web_view_call_async_javascript_function(state_->view, kSettleScript, -1, g_variant_builder_end(&args),
                                                 world.c_str(), nullptr, nullptr, on_settled,
                                                 new Pending{state_, state_->generation});
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kHoldLimit.count()), on_limit,
                     new Pending{state_, state_->generation}, [](gpointer p) { delete static_cast<Pending*>(p); });
}

void SettledPainting::on_settled(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  // An error (a page reloading, a script refused) ends the wait as well as the answer does.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  if (auto state = std::static_pointer_cast<State>(pending->state.lock())) state->release(pending->generation, "painted");
}

gboolean SettledPainting::on_limit(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (auto state = std::static_pointer_cast<State>(pending->state.lock())) state->release(pending->generation, "limit");
  return G_SOURCE_REMOVE;
}

bool SettledPainting::draw(cairo_t* cr) {
  State& s = *state_;
  if (!s.held) return false;
  // The page's frames are taken as they come, aside: it draws the next one only after that.
  if (cairo_surface_t* aside = picture_of(GTK_WIDGET(s.view))) cairo_surface_destroy(aside);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_source_surface(cr, s.held->surface, s.held->x - s.x, s.held->y - s.y);
  cairo_paint(cr);
  cairo_restore(cr);
  return true;
}

}  // namespace duz::framework::gtk
