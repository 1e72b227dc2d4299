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
  if (self->quiet_source_) g_source_remove(self->quiet_source_);
  self->quiet_source_ = g_timeout_add(static_cast<guint>(kPaintingQuiet.count()), on_quiet, self);
  return FALSE;
}

gboolean UploadPoolTrim::on_quiet(gpointer data) {
  auto* self = static_cast<UploadPoolTrim*>(data);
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
