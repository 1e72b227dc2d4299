#pragma once
// Only settled pictures for a window that the program moves and resizes itself (internal to
// src/framework/gtk; main thread only). When such a window takes a new size, its web view shows
// its last frame, laid out for the old size, at the window's new corner until the page has
// painted at the new size; around a fixed centre that is a picture off by half the change, or
// an empty one. So from a change of size until the page has painted a frame of that size (two
// frames after its viewport took the size, or at the latest after kHoldLimit), the window shows
// the last picture it showed, where it was on the screen. The page keeps drawing meanwhile,
// aside, so that its frames keep coming.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace duz::framework::gtk {

inline constexpr std::chrono::milliseconds kHoldLimit{1500};

class SettledPainting {
 public:
  // Told how long each kept picture stood in for the page and what ended it: "painted" (the
  // page painted at the new size), "limit" (kHoldLimit) or "released" (see release()).
  using HoldReport = std::function<void(std::chrono::milliseconds held, std::string_view ended_by)>;

  SettledPainting(GtkWidget* window, WebKitWebView* view, HoldReport report = {});
  ~SettledPainting();
  SettledPainting(const SettledPainting&) = delete;
  SettledPainting& operator=(const SettledPainting&) = delete;

  // The window lies at (x, y) on the screen and is about to take the size width × height
  // (logical pixels): what it shows now is kept until the page has painted at that size.
  void resize(int x, int y, int width, int height);
  // The window moved without a change of size (a drag): the picture moves with it.
  void moved(int x, int y);
  // Drops the kept picture (the window is hidden, or its page is gone).
  void release();
  bool holding() const;

  // The window's "draw" handler: true when it painted the kept picture in place of the page.
  bool draw(cairo_t* cr);

 private:
  struct State;
  void settle(int width, int height);
  static void on_settled(GObject* view, GAsyncResult* result, gpointer pending);
  static gboolean on_limit(gpointer pending);

  std::shared_ptr<State> state_;
};

}  // namespace duz::framework::gtk
