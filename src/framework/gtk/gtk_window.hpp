#pragma once
// One window of the GTK host: a GtkWindow holding one WebKitWebView (internal to
// src/framework/gtk). Public operations may be called from any thread; they run on the main
// thread (posted and waited for when called elsewhere). Methods named `*_main` run on the
// main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/settled_painting.hpp"
#include "framework/gtk/upload_pool.hpp"
#include "framework/window.hpp"
#include "util/json.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::framework::gtk {

class GtkApp;

class GtkHostWindow final : public Window, public std::enable_shared_from_this<GtkHostWindow> {
 public:
  GtkHostWindow(GtkApp& app, WindowDescription description);
  ~GtkHostWindow() override;

  // Builds the widgets and starts loading the page (main thread).
  WindowResult build_main();

  const std::string& label() const override { return description_.label; }
  WindowResult show() override;
  WindowResult hide() override;
  WindowResult set_focus() override;
  WindowResult unminimize() override;
  tl::expected<bool, std::string> is_visible() const override;
  tl::expected<bool, std::string> is_minimized() const override;
  WindowResult eval(std::string_view script) override;
  WindowResult set_frame(const PhysicalFrame& frame) override;
  tl::expected<PhysicalFrame, std::string> frame() const override;
  WindowResult set_shadow(bool enabled) override;
  tl::expected<std::int64_t, std::string> native_handle() const override;
  WindowResult close() override;
  WindowResult destroy() override;
  void on_window_event(std::function<void(const WindowEvent&)> handler) override;

  // Main thread only.
  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }
  bool listens_to(const std::string& event) const;
  void add_listener(const std::string& event, std::uint64_t id);
  void remove_listener(const std::string& event, std::uint64_t id);
  void forget_listeners() { listeners_.clear(); }
  std::string current_uri() const;
  // Window commands of the pages (physical pixels).
  tl::expected<json::Json, std::string> window_command(std::string_view name);
  WindowResult start_dragging_main();

 private:
  WindowResult show_main();
  WindowResult close_main();
  WindowResult destroy_main();
  WindowResult set_frame_main(const PhysicalFrame& frame);
  void fix_size_hints(int width, int height);
  // A window the program places itself: on the primary monitor, its X contents kept centred
  // across a resize, painted through `painting_`.
  void place_main();
  // Main thread: drops our reference to the page's content manager.
  void release_content();
  PhysicalFrame outer_frame_main() const;
  int scale() const;
  std::string gone() const;
  void deliver(const WindowEvent& event);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer self);
  static gboolean on_release(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_page_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  GtkApp& app_;
  WindowDescription description_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool minimized_ = false;
  bool maximized_ = false;
  bool focused_ = false;
  int last_width_ = -1;
  int last_height_ = -1;
  int last_x_ = 0;
  int last_y_ = 0;
  bool positioned_ = false;
  // Logical frames.
  struct LogicalFrame {
    int x, y, width, height;
  };
  // The logical frame last asked for, until the server's configure shows that size: GTK may
  // report the old size until then, and a page that reads both in between would centre itself
  // on a frame that never existed.
  std::optional<LogicalFrame> requested_;
  // Where the program put a window that it places itself. Nobody else moves it, so this is its
  // frame, mapped or not: GTK's own answers for a hidden window lag behind.
  std::optional<LogicalFrame> placed_;
  std::unique_ptr<SettledPainting> painting_;
  std::unique_ptr<UploadPoolTrim> pool_trim_;
  // A drag of a window that the window manager does not move (override-redirect).
  bool dragging_ = false;
  double drag_pointer_x_ = 0, drag_pointer_y_ = 0;
  int drag_window_x_ = 0, drag_window_y_ = 0;
  std::map<std::string, std::map<std::uint64_t, bool>> listeners_;
  int crashes_ = 0;
  RecoveringMutex<std::vector<std::function<void(const WindowEvent&)>>> handlers_{"window event handlers"};
};

}  // namespace duz::framework::gtk
