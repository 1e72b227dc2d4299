#pragma once
// Cairo uploads a window's software-painted frames to the X server through a pool of shared
// memory. A block goes back to the pool once the server has read it, but the pool, with every
// page that a burst of full-window frames touched (a page that loads repaints the whole window
// several times in a row: two to four frames of the dashboard, 9-17 MiB), is dropped only when
// cairo next gives an image back and finds the pool unused. A window that stops painting keeps
// that memory until something paints again. UploadPoolTrim takes and gives back a small image
// once a window has not painted for a moment, so that cairo drops the unused pool then.
#include <gtk/gtk.h>

#include <chrono>

namespace duz::framework::gtk {

inline constexpr std::chrono::milliseconds kPaintingQuiet{1000};

class UploadPoolTrim {
 public:
  explicit UploadPoolTrim(GtkWidget* window);
  ~UploadPoolTrim();
  UploadPoolTrim(const UploadPoolTrim&) = delete;
  UploadPoolTrim& operator=(const UploadPoolTrim&) = delete;

 private:
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  static gboolean on_quiet(gpointer self);

  GtkWidget* window_;
  gulong draw_handler_ = 0;
  guint quiet_source_ = 0;
  gint64 last_draw_us_ = 0;  // g_get_monotonic_time() of the last frame
};

}  // namespace duz::framework::gtk
