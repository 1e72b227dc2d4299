#pragma once
// The GTK host's application (internal to src/framework/gtk). Everything GTK or WebKit is
// touched on the main thread only; other threads reach it through `post` and `on_main`.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <variant>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/gtk/gtk_host.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::framework::gtk {

class GtkHostWindow;
class GtkDeepLinks;
class HandoverReceiver;

class GtkApp final : public Application {
 public:
  GtkApp(AppBuilder& builder, AppContext context, GtkHostOptions options);
  ~GtkApp() override;

  // Builds the services and the context's declared windows (after the single-instance claim).
  ServiceResult start(const AppBuilder& builder);
  // Serves second starts through `receiver`, which holds the listening single-instance socket.
  void adopt_instance_socket(std::unique_ptr<HandoverReceiver> receiver);

  int run(RunEventHandler on_run_event) override;
  ServiceResult post(std::function<void()> work) override;
  bool is_main_thread() const override;

  tl::expected<WindowRef, std::string> create_window(const WindowDescription& description) override;
  WindowRef get_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;

  // Runs `fn` on the main thread and answers its result: at once on the main thread,
  // otherwise posted and waited for (an error once the loop has ended).
  template <typename R>
  R on_main(std::function<R()> fn) {
    if (is_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto posted = post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    if (!posted) return R(tl::unexpect, posted.error());
    try {
      return future.get();
    } catch (const std::future_error&) {
      return R(tl::unexpect, std::string("the event loop has ended"));
    }
  }

  void request_exit(int code, bool restart);

  // Called by windows (main thread).
  void window_destroyed(const std::string& label);
  void page_load(GtkHostWindow& window, PageLoadPhase phase);
  void handle_page_call(GtkHostWindow& window, const std::string& text, WebKitScriptMessageReply* reply,
                        JSCContext* js);
  void test_log(json::Json record);

  WebKitWebContext* web_context() const { return web_context_; }
  // False where WebKit would composite in software: opaque views then paint without it.
  bool composite_opaque_pages() const { return composite_opaque_pages_; }
  // No graphics processor: WebKit composites and draws with Mesa's software rasteriser, and
  // the pages are told so (a continuous drawing then draws less often).
  bool software_rendering() const { return software_rendering_; }
  bool open_links_script() const { return open_links_; }
  // The web view whose web process the next window's view shares, so that all our pages run
  // in one web process instead of one each (about 70 MiB apiece); null while no view is alive.
  WebKitWebView* process_anchor() const { return process_anchor_; }
  // A new view becomes the anchor when there is none; the anchor clears itself when destroyed.
  void offer_process_anchor(WebKitWebView* view);

 protected:
  ServiceResult deliver_event(const EventMessage& message) override;

 private:
  // Test builds: one log record per own command a page calls.
  void log_own_call(const std::string& label, const std::string& command, const json::Json& args);
  void drain_queue();
  void serve_scheme_request(WebKitURISchemeRequest* request);
  void answer_framework_call(GtkHostWindow& window, const std::string& command, const json::Json& args,
                             Responder responder);
  // Reads what second starts sent and sets the timer for the receiver's next deadline.
  void serve_instance_socket();
  void receive_handover(SecondInstance instance);

  GtkHostOptions options_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool composite_opaque_pages_ = true;
  bool software_rendering_ = false;
  WebKitWebView* process_anchor_ = nullptr;  // weak: nulled by GObject when the view goes
  bool open_links_ = false;
  SecondInstanceCallback on_second_instance_;
  std::shared_ptr<GtkDeepLinks> deep_links_;
  std::unique_ptr<HandoverReceiver> instance_receiver_;
  guint instance_watch_ = 0;
  guint instance_timer_ = 0;

  // Posted work.
  struct Posted {
    std::deque<std::function<void()>> queue;
    bool idle_scheduled = false;
    bool loop_ended = false;
  };
  RecoveringMutex<Posted> posted_{"gtk posted work"};

  int exit_code_ = 0;
  bool restart_ = false;

  struct Windows {
    std::map<std::string, std::shared_ptr<GtkHostWindow>, std::less<>> by_label;
    std::vector<std::string> order;
  };
  mutable RecoveringMutex<Windows> windows_{"gtk windows"};
  RecoveringMutex<std::monostate> test_log_{"gtk test log"};
};

}  // namespace duz::framework::gtk
