#include "framework/gtk/upload_pool.hpp"

namespace duz::framework::gtk {

UploadPoolTrim::UploadPoolTrim(GtkWidget* window) : window_(window) {
  // After the view has drawn: the quiet moment counts from the last frame of a burst.
  draw_handler_ = g_signal_connect_after(window_, "draw", G_CALLBACK(on_draw), this);
}

UploadPoolTrim::~UploadPoolTrim() {
  if (quiet_source_) g_source_remove(quiet_source_);
  if (draw_handler_ && G_IS_OBJECT(window_)) g_signal_handler_disconnect(window_, draw_handler_);
}

gboolean UploadPoolTrim::on_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* self = static_cast<UploadPoolTrim*>(data);
  // Every frame only notes its time: the one timer looks again when it ends.
  self->last_draw_us_ = g_get_monotonic_time();
  if (!self->quiet_source_) self->quiet_source_ = g_timeout_add(static_cast<guint>(kPaintingQuiet.count()), on_quiet, self);
  return FALSE;
}

gboolean UploadPoolTrim::on_quiet(gpointer data) {
  auto* self = static_cast<UploadPoolTrim*>(data);
  const gint64 quiet_us = std::chrono::duration_cast<std::chrono::microseconds>(kPaintingQuiet).count();
  const gint64 since_us = g_get_monotonic_time() - self->last_draw_us_;
  if (since_us < quiet_us) {
    self->quiet_source_ = g_timeout_add(static_cast<guint>((quiet_us - since_us) / 1000 + 1), on_quiet, self);
    return G_SOURCE_REMOVE;
  }
  self->quiet_source_ = 0;
  if (GdkWindow* gw = gtk_widget_get_window(self->window_)) {
    // Cairo returns an upload's block only once it knows the server has read it, which it
    // learns from the replies it has seen: one round trip brings that up to date.
    gdk_display_sync(gdk_window_get_display(gw));
    // A small image in the shared memory: cairo drops every pool left unused when it gives
    // one back.
    cairo_surface_t* probe = gdk_window_create_similar_image_surface(gw, CAIRO_FORMAT_ARGB32, 32, 32, 1);
    cairo_surface_destroy(probe);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace duz::framework::gtk
