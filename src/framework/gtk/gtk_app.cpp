/*
 * Runs the application on GTK and WebKit: one GLib main loop serves windows, page requests, page
 * calls, posted work and hand-overs from second starts. The factory settles the single-instance
 * question first, then builds the application and starts it, with windows created after the
 * services. Work from other threads enters through a locked queue that a GLib source drains on the
 * loop's thread. A page call is parsed, then either answered here when it begins with "plugin:" or
 * passed to the invoke handler, and its reply returns by the same queue when needed. When the loop
 * ends, leftover work is dropped and the exit events follow.
 */
#include "framework/gtk/gtk_app.hpp"
#include "framework/program_file.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "framework/gtk/global_shortcuts.hpp"
#include "framework/gtk/handover_receiver.hpp"
#include "framework/gtk/gtk_services.hpp"
#include "framework/gtk/gtk_tray.hpp"
#include "framework/gtk/gtk_window.hpp"
#include "framework/gtk/page_painting.hpp"
#include "framework/gtk/page_protocol.hpp"
#include "framework/gtk/single_instance.hpp"
#include "util/log.hpp"

namespace duz::framework::gtk {

namespace {

constexpr std::string_view kLog = "duz_framework::gtk";

std::string user_folder(const char* base, const std::string& identifier) {
  // With base "/home/u/.cache" and identifier "app" this gives "/home/u/.cache/app/webview".
  return (std::filesystem::path(base) / identifier / "webview").string();
}

std::string config_folder(const std::string& identifier) {
  return (std::filesystem::path(g_get_user_config_dir()) / identifier).string();
}

// A pending reply to one page call. Replies are written on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::uint64_t id;
  // Takes its own references to the reply and the script context, because an answer may come long
  // after WebKit's message callback has returned. The destructor gives them back, which is why
  // copying is ruled out.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::uint64_t i)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))), id(i) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void send(const tl::expected<json::Json, std::string>& answer) const {
    // The answer, success or error alike, travels as one string that also carries the call's id.
    // The script value is released here once the reply has been given it.
    std::string text = reply_text(id, answer);
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// The window a framework call names ("label", or {"label": ...}), else the caller.
std::string target_label(const json::Json& args, const std::string& caller) {
  if (!args.is_object()) return caller;
  auto it = args.find("label");
  // A label that is present but not a string, as in {"label": 5}, also falls back to the caller.
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  return caller;
}

}  // namespace

// Moves only the state and the hooks out of the builder; its service list stays behind for start()
// to read. The constructing thread is recorded as the main thread, so it must be the one that
// later runs the loop.
GtkApp::GtkApp(AppBuilder& builder, AppContext context, GtkHostOptions options)
    : Application(builder.take_state(), builder.take_hooks(), std::move(context)),
      options_(std::move(options)),
      main_thread_(std::this_thread::get_id()) {}

GtkApp::~GtkApp() {
  // GObject holds the address of this member and would write null through it when the view dies,
  // so the registration must end before the member does. The source ids below are 0 when nothing
  // is installed.
  if (process_anchor_) g_object_remove_weak_pointer(G_OBJECT(process_anchor_), reinterpret_cast<gpointer*>(&process_anchor_));
  if (instance_watch_) g_source_remove(instance_watch_);
  if (instance_timer_) g_source_remove(instance_timer_);
  if (loop_) g_main_loop_unref(loop_);
}

bool GtkApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkApp::offer_process_anchor(WebKitWebView* view) {
  // The first live view offered is kept and later ones are ignored. When it is destroyed the weak
  // pointer resets the member to null, so the next view offered takes its place.
  if (process_anchor_ || !view) return;
  process_anchor_ = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&process_anchor_));
}

// ---- start-up ------------------------------------------------------------------------------

ServiceResult GtkApp::start(const AppBuilder& builder) {
  // Needs an application already owned by a shared_ptr, since it calls shared_from_this() below;
  // that is why this work is not done in the constructor.
  loop_ = g_main_loop_new(nullptr, FALSE);
  const std::string& id = context().identifier;

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", user_folder(g_get_user_data_dir(), id).c_str(), "base-cache-directory",
      user_folder(g_get_user_cache_dir(), id).c_str(), nullptr);
  // The context is configured in full before a window exists: WebKit accepts the sandbox switch
  // only before its web processes have started.
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Pages handle outside data (transcripts, account pages): their processes run sandboxed.
  webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The scheme is passed through data() as a C string, so the constant must be zero-terminated.
  // The raw `this` is handed back as `self` on each request, so the application must outlive the
  // requests of this context.
  webkit_web_context_register_uri_scheme(
      web_context_, kPageScheme.data(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve_scheme_request(request); },
      this, nullptr);
  const bool software = gtk::software_rendering();
  software_rendering_ = software;
  // The environment lookup is passed in as a function, so the decision itself does not read the
  // environment directly.
  composite_opaque_pages_ = gtk::composite_opaque_pages(software, [](const char* name) { return std::getenv(name); });
  if (software) DUZ_INFO(kLog, "no graphics processor: the pages render in software");
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Marks the program's pages as a secure origin, so WebKit does not treat them as insecure
  // content, and lets cross-origin requests address the scheme under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme.data());

  // Services get a weak reference because the application owns them through services_; a shared
  // one would form a cycle and keep both alive for good.
  std::weak_ptr<GtkApp> weak = std::static_pointer_cast<GtkApp>(shared_from_this());
  for (const auto& s : builder.services()) {
    switch (s.kind) {
      case ServiceKind::SingleInstance:
        // Only the callback is stored here. The claim on the socket was settled by gtk_host before
        // this object existed, and receive_handover calls the callback later.
        on_second_instance_ = s.on_second_instance;
        break;
      case ServiceKind::Opener:
        open_links_ = s.open_links_script;
        services_.opener = make_opener(weak);
        break;
      case ServiceKind::StoreFiles: services_.store_files = make_store_files(config_folder(id)); break;
      case ServiceKind::Notifications: services_.notifications = make_notifications(context().product_name); break;
      case ServiceKind::DeepLinks:
        // The concrete pointer is kept beside the one in services_, because receive_handover needs
        // second_instance(). The program's own arguments are handed over first, and a failure to
        // register the schemes with the desktop is only logged, so the service stays available.
        deep_links_ = std::make_shared<GtkDeepLinks>(weak, context().deep_link_schemes);
        deep_links_->start_with(options_.argv);
        if (auto r = register_scheme_handlers(id, context().product_name, context().deep_link_schemes); !r) {
          DUZ_WARN(kLog, "could not register the link handler: {}", r.error());
        }
        services_.deep_links = deep_links_;
        break;
      case ServiceKind::Process: services_.process = make_process(weak); break;
      case ServiceKind::GlobalShortcuts:
        // The factory answers null without an X11 display, so the service then stays absent and
        // the start goes on.
        services_.global_shortcuts = make_global_shortcuts();
        if (!services_.global_shortcuts) DUZ_WARN(kLog, "global shortcuts need an X11 display");
        break;
      case ServiceKind::Autostart:
      case ServiceKind::Updater:
        DUZ_DEBUG(kLog, "the {} service has no desktop implementation in this host", service_kind_name(s.kind));
        break;
    }
  }

  // The tray is created without being asked for on the builder.
  services_.tray = std::make_shared<GtkTray>(weak);

  if (options_.exit_on_signals) {
    // GLib calls this from the main loop and not inside the signal handler itself, so ordinary
    // code may run here. G_SOURCE_CONTINUE keeps it installed for a further signal.
    auto on_signal = [](gpointer self) -> gboolean {
      static_cast<GtkApp*>(self)->request_exit(0, false);
      return G_SOURCE_CONTINUE;
    };
    // A hang-up (the session or terminal that started us going away) ends us the same way.
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGHUP, on_signal, this);
  }

  // Windows come last, so that the page scheme, the services and the link handling are in place
  // before a page can load and call. The first window that fails ends the start, with its label in
  // the error.
  for (const auto& d : context().windows) {
    if (auto w = create_window(d); !w) return tl::unexpected(fmt::format("window `{}`: {}", d.label, w.error()));
  }
  return {};
}

void GtkApp::adopt_instance_socket(std::unique_ptr<HandoverReceiver> receiver) {
  instance_receiver_ = std::move(receiver);
  // The watch carries a raw pointer to this object, which is why the destructor and the restart
  // path both remove it.
  instance_watch_ = g_unix_fd_add(
      instance_receiver_->fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<GtkApp*>(self)->serve_instance_socket();
        return G_SOURCE_CONTINUE;
      },
      this);
}

// ---- event loop ----------------------------------------------------------------------------

int GtkApp::run(RunEventHandler on_run_event) {
  // This reference keeps the application alive until run returns. Setup is posted and not called
  // directly, so it runs once the loop is turning, and the Ready event follows it in the same
  // piece of work.
  AppHandle self = handle();
  (void)post([this, self, on_run_event] {
    run_setup();
    if (on_run_event) on_run_event(self, RunEvent{RunEvent::Kind::Ready, {}, std::nullopt});
  });
  g_main_loop_run(loop_);

  // The flag and the swap happen under one lock, so work is either in `dropped` or refused by
  // post(). The closures are destroyed after the lock is released, because their destructors may
  // run code that posts again.
  std::deque<std::function<void()>> dropped;
  {
    auto posted = posted_.lock(kLog, "loop ended");
    posted->loop_ended = true;
    dropped.swap(posted->queue);
  }
  dropped.clear();  // waiters of dropped work learn that the loop has ended
  // Both events come after the loop has ended, so a callback that tries to post from here gets an
  // error.
  if (on_run_event) {
    on_run_event(self, RunEvent{RunEvent::Kind::ExitRequested, {}, std::nullopt});
    on_run_event(self, RunEvent{RunEvent::Kind::Exit, {}, std::nullopt});
  }
  // Only an instance that holds the receiver removes the socket path; the program started by a
  // restart can then claim it anew.
  if (instance_receiver_ && options_.instance_socket_path) ::unlink(options_.instance_socket_path->c_str());
  if (restart_) {
    // The sources go before the receiver, because their callbacks use it. The ids are reset so
    // that the destructor does not remove them a second time if the restart fails.
    if (instance_watch_) g_source_remove(instance_watch_);
    if (instance_timer_) g_source_remove(instance_timer_);
    instance_watch_ = instance_timer_ = 0;
    instance_receiver_.reset();
    // The path taken at start: after an update /proc/self/exe names the replaced image.
    DUZ_ERROR(kLog, "restart failed: {}", exec_program_file());
  }
  return exit_code_;
}

ServiceResult GtkApp::post(std::function<void()> work) {
  auto posted = posted_.lock(kLog, "post");
  if (posted->loop_ended) return tl::unexpected(std::string("the event loop has ended"));
  posted->queue.push_back(std::move(work));
  // One source serves the whole queue: the flag stays set from here until drain_queue finds the
  // queue empty, so a burst of posts adds a single source.
  if (!posted->idle_scheduled) {
    posted->idle_scheduled = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->drain_queue();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  return {};
}

void GtkApp::drain_queue() {
  // Takes the queue in batches and runs them unlocked, so work may post more. If A posts B, B
  // lands in the queue while the flag is still set, the second pass runs it and the third finds
  // nothing. The flag is cleared under the same lock as the empty check; otherwise a post in
  // between could be left with no source to run it.
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      auto posted = posted_.lock(kLog, "drain");
      if (posted->queue.empty()) {
        posted->idle_scheduled = false;
        return;
      }
      batch.swap(posted->queue);
    }
    for (auto& work : batch) work();
  }
}

// The code and the restart flag are written on the main thread, where run() reads them after the
// loop, so they need no lock. From another thread the request waits its turn in the queue, and it
// is dropped if the loop has already ended.
void GtkApp::request_exit(int code, bool restart) {
  auto quit = [this, code, restart] {
    exit_code_ = code;
    restart_ = restart;
    g_main_loop_quit(loop_);
  };
  if (is_main_thread()) quit();
  else (void)post(quit);
}

// ---- windows -------------------------------------------------------------------------------

tl::expected<WindowRef, std::string> GtkApp::create_window(const WindowDescription& description) {
  // The description is captured by value, so the work does not depend on the caller's object.
  return on_main<tl::expected<WindowRef, std::string>>([this, description]() -> tl::expected<WindowRef, std::string> {
    if (get_window(description.label)) {
      return tl::unexpected(fmt::format("a window labelled `{}` already exists", description.label));
    }
    auto window = std::make_shared<GtkHostWindow>(*this, description);
    {
      // The window is entered before it is built, so code that runs during build_main can already
      // find it by label. If building fails, window_destroyed takes both entries out again.
      auto windows = windows_.lock_quiet();
      windows->by_label.emplace(description.label, window);
      windows->order.push_back(description.label);
    }
    if (auto built = window->build_main(); !built) {
      window_destroyed(description.label);
      return tl::unexpected(built.error());
    }
    json::Json record{{"host", "window"}, {"label", description.label}};
    // The X window id is recorded only when there is one.
    if (auto xid = window->native_handle()) record["xid"] = *xid;
    test_log(std::move(record));
    return WindowRef(window);
  });
}

WindowRef GtkApp::get_window(std::string_view label) const {
  auto windows = windows_.lock_quiet();
  // An unknown label gives null, which callers must check.
  auto it = windows->by_label.find(label);
  return it == windows->by_label.end() ? nullptr : it->second;
}

std::vector<std::string> GtkApp::window_labels() const { return windows_.lock_quiet()->order; }

// Also undoes a failed create_window, and does nothing for an unknown label. `gone` is declared
// before the lock because locals are destroyed in reverse order: the lock is released first, and a
// window destructor that looks up windows does not block on it.
void GtkApp::window_destroyed(const std::string& label) {
  std::shared_ptr<GtkHostWindow> gone;  // released after the lock
  auto windows = windows_.lock_quiet();
  if (auto it = windows->by_label.find(label); it != windows->by_label.end()) {
    gone = it->second;
    windows->by_label.erase(it);
  }
  std::erase(windows->order, label);
}

void GtkApp::page_load(GtkHostWindow& window, PageLoadPhase phase) {
  test_log(json::Json{{"host", "page_load"},
                      {"label", window.label()},
                      {"phase", phase == PageLoadPhase::Started ? "started" : "finished"},
                      {"uri", window.current_uri()}});
  dispatch_page_load(window.shared_from_this(), phase);
}

// ---- events --------------------------------------------------------------------------------

ServiceResult GtkApp::deliver_event(const EventMessage& message) {
  if (options_.test_log_path) {
    // The payload is parsed back only for the log, so that it appears as JSON and not as quoted
    // text; the pages receive the original text.
    auto payload = json::parse(message.payload_json);
    test_log(json::Json{{"event", message.name},
                        {"payload", payload ? *payload : json::Json(nullptr)},
                        {"to", message.target ? json::Json(*message.target) : json::Json(nullptr)}});
  }
  // Success means the event was queued, not that a page received it. Posting even from the main
  // thread keeps events in line with earlier work. A target that matches no window is not an
  // error.
  return post([this, message] {
    std::string script;
    for (const auto& label : window_labels()) {
      if (message.target && *message.target != label) continue;
      // The labels are a snapshot, so a window may be gone by its turn; the checks skip it, as
      // well as pages that did not ask for this event. The cast holds because create_window stores
      // only GtkHostWindow objects.
      auto window = std::static_pointer_cast<GtkHostWindow>(get_window(label));
      if (!window || !window->alive() || !window->listens_to(message.name)) continue;
      // Built for the first window that listens and reused for the rest, so an event nobody hears
      // costs no script text.
      if (script.empty()) script = event_script(message.name, message.payload_json);
      webkit_web_view_evaluate_javascript(window->view(), script.c_str(), static_cast<gssize>(script.size()),
                                          kHostWorld.data(), nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkApp::test_log(json::Json record) {
  if (!options_.test_log_path) return;
  std::string line = json::dump(record) + "\n";
  // The lock spans opening, writing and closing, so records from different threads do not mix
  // within the file. If the file cannot be opened the record is dropped silently.
  auto one_at_a_time = test_log_.lock(kLog, "test log");
  if (FILE* f = std::fopen(options_.test_log_path->c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// ---- pages ---------------------------------------------------------------------------------

void GtkApp::serve_scheme_request(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [&](const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  // Refusals are checked from the address outwards: a foreign address, a context without pages,
  // then the page server's own reason. Each one finishes the request with an error, since a
  // request left unfinished would keep the page loading.
  if (!is_own_page_uri(uri)) return fail("not a page of this program: " + uri);
  if (!context().serve_page) return fail("this program has no pages");
  auto page = context().serve_page(request_path(uri));
  if (!page) return fail(page.error());

  // g_bytes_new copies the body, so the stream does not depend on `page`, which ends with this
  // method. The references made here are dropped at the end, while the request keeps its own.
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  if (page->security_policy) soup_message_headers_append(headers, "Content-Security-Policy", page->security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkApp::handle_page_call(GtkHostWindow& window, const std::string& text, WebKitScriptMessageReply* reply,
                              JSCContext* js) {
  auto call = parse_call(text);
  if (!call) {
    DUZ_WARN(kLog, "window `{}`: {}", window.label(), call.error());
    // Our own page sent something it should not have: reject its call rather than leave it waiting.
    webkit_script_message_reply_return_error_message(reply, call.error().c_str());
    return;
  }
  // The responder may be kept and answered later from another thread, so the reply is held in a
  // shared object. reply_on_main gets two functions: one tells whether it is already on the main
  // thread, the other posts there and reports whether the post was accepted.
  auto pending = std::make_shared<PendingReply>(reply, js, call->id);
  // An unanswered call must not keep the application alive. Once it is gone both functions answer
  // false.
  std::weak_ptr<GtkApp> weak = std::static_pointer_cast<GtkApp>(shared_from_this());
  Responder responder(reply_on_main(
      std::move(pending),
      [weak] {
        auto app = weak.lock();
        return app && app->is_main_thread();
      },
      [weak](std::function<void()> work) {
        auto app = weak.lock();
        return app && app->post(std::move(work)).has_value();
      }));
  // rfind with start 0 tests for the prefix alone, so "my_plugin:x" goes to the program's own
  // invoke handler.
  if (call->command.rfind("plugin:", 0) == 0) {
    answer_framework_call(window, call->command, call->args, std::move(responder));
    return;
  }
  // Logged before the next line moves the command and arguments away.
  log_own_call(window.label(), call->command, call->args);
  invoke(Invocation{std::move(call->command), std::move(call->args), window.label(), std::move(responder)});
}

void GtkApp::log_own_call(const std::string& label, const std::string& command, const json::Json& args) {
  if (!options_.test_log_path) return;
  // The pill's geometry calls carry only numbers and flags; no other command's arguments are
  // written, since some carry secrets.
  static constexpr std::string_view kWithArgs[] = {"pill_ready", "set_pill_frame", "set_pill_hit_regions",
                                                   "set_pill_dismiss_armed"};
  // For example, a command outside the list leaves only its name and the window label in the log.
  json::Json record{{"host", "invoke"}, {"label", label}, {"command", command}};
  if (std::find(std::begin(kWithArgs), std::end(kWithArgs), command) != std::end(kWithArgs)) record["args"] = args;
  test_log(std::move(record));
}

void GtkApp::answer_framework_call(GtkHostWindow& window, const std::string& command, const json::Json& args,
                                   Responder responder) {
  const auto& check = context().check_framework_call;
  // Without a check every framework call is refused. The `true` passed to the check declares the
  // page to be one of the program's own.
  if (!check) return responder.reject(fmt::format("Command {} not allowed by ACL", command));
  if (auto allowed = check(window.label(), command, args, true); !allowed) return responder.reject(allowed.error());

  // 7 is the length of "plugin:". From "plugin:event|listen" this leaves "event|listen", the bar
  // is at 5, the area is "event" and the name "listen". Without a bar the whole rest is the area
  // and the name is empty. The views point into `command`.
  std::string_view rest = std::string_view(command).substr(7);
  auto bar = rest.find('|');
  std::string_view area = rest.substr(0, bar);
  std::string_view name = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing payload is sent as null, which a listener cannot tell from an explicit null.
  auto payload_arg = [&]() -> json::Json {
    if (!args.is_object()) return nullptr;
    auto it = args.find("payload");
    return it == args.end() ? json::Json(nullptr) : *it;
  };
  auto answer = [&](ServiceResult r) {
    if (r) responder.resolve(nullptr);
    else responder.reject(r.error());
  };

  if (area == "event") {
    auto event = text_arg("event");
    if (!event || !is_valid_event_name(*event)) {
      return responder.reject(fmt::format("invalid args `event` for command `{}`: an event name is required", name));
    }
    if (name == "listen" || name == "unlisten") {
      const char* key = name == "listen" ? "handler" : "eventId";
      // Calling find on args is allowed here, because text_arg returned an event name and does so
      // only for an object. The id must be an unsigned integer: -1, 1.5 and "1" are rejected.
      auto it = args.find(key);
      if (it == args.end() || !it->is_number_unsigned()) {
        return responder.reject(fmt::format("invalid args `{}` for command `{}`: a handler id is required", key, name));
      }
      auto id = it->get<std::uint64_t>();
      if (name == "listen") {
        // The page's handler id doubles as the event id. It is sent back as the answer, and
        // unlisten expects it as `eventId` together with the same event name.
        window.add_listener(*event, id);
        return responder.resolve(id);
      }
      window.remove_listener(*event, id);
      return responder.resolve(nullptr);
    }
    // Goes through Application::emit, so the program's own listeners hear a page's event before
    // the pages do.
    if (name == "emit") return answer(emit(*event, payload_arg()));
    if (name == "emit_to") {
      // The target is either a string such as "main" or an object such as {"label": "main"}. Its
      // presence is checked before indexing, because indexing constant JSON with a missing key is
      // undefined.
      std::optional<std::string> target = text_arg("target");
      if (!target && args.contains("target") && args["target"].is_object()) {
        if (auto l = args["target"].find("label"); l != args["target"].end() && l->is_string()) target = l->get<std::string>();
      }
      if (!target) return responder.reject("invalid args `target` for command `emit_to`: a window label is required");
      return answer(emit_to(*target, *event, payload_arg()));
    }
  } else if (area == "window") {
    auto target = std::static_pointer_cast<GtkHostWindow>(get_window(target_label(args, window.label())));
    if (!target) return responder.reject(fmt::format("window `{}` not found", target_label(args, window.label())));
    // The window named by the arguments is the one acted on, which may differ from the calling
    // window.
    auto r = target->window_command(name);
    if (!r) return responder.reject(r.error());
    return responder.resolve(std::move(*r));
  } else if (area == "app") {
    if (name == "version") return responder.resolve(context().version);
    if (name == "name") return responder.resolve(context().product_name);
    if (name == "identifier") return responder.resolve(context().identifier);
  } else if (area == "opener" && name == "open_url") {
    if (!services_.opener) return responder.reject(service_not_registered("opener"));
    return answer(services_.opener->open_url(text_arg("url").value_or(""), text_arg("with")));
  } else if (area == "deep-link" && name == "get_current") {
    if (!services_.deep_links) return responder.reject(service_not_registered("deep-link"));
    auto current = services_.deep_links->current();
    return responder.resolve(current ? json::Json(*current) : json::Json(nullptr));
  } else if (area == "notification") {
    // Permission here means no more than that the service is registered.
    if (name == "is_permission_granted") return responder.resolve(services_.notifications != nullptr);
    if (name == "request_permission" || name == "permission_state") return responder.resolve("granted");
    if (name == "notify") {
      if (!services_.notifications) return responder.reject(service_not_registered("notification"));
      // The title and body may sit under "options" or directly in the arguments. A missing or
      // non-string field becomes empty text and does not fail the call.
      const json::Json& options = args.is_object() && args.contains("options") ? args["options"] : args;
      auto field = [&](const char* key) {
        auto it = options.is_object() ? options.find(key) : options.end();
        return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      return answer(services_.notifications->notify(field("title"), field("body")));
    }
  }
  // Reached by an unknown area and by an unknown name within a known one, so the page still gets
  // an answer.
  responder.reject(command_not_found(command));
}

// ---- single instance -----------------------------------------------------------------------

void GtkApp::serve_instance_socket() {
  // Runs both when the socket is readable and when the timer fires. Completed hand-overs are
  // delivered first, then the old timer is replaced, so at most one is pending.
  for (auto& instance : instance_receiver_->service()) receive_handover(std::move(instance));
  if (instance_timer_) g_source_remove(instance_timer_);
  instance_timer_ = 0;
  auto wait = instance_receiver_->next_wait();
  if (!wait) return;
  // The wait is rounded up: 1.2 ms becomes 2 ms. Rounding down would wake the receiver before its
  // deadline and, for waits under a millisecond, repeat with a zero delay.
  instance_timer_ = g_timeout_add(
      static_cast<guint>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count()),
      [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        // Cleared before the call, which would otherwise remove the source that is running now.
        app->instance_timer_ = 0;  // this source ends when it returns
        app->serve_instance_socket();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::receive_handover(SecondInstance instance) {
  DUZ_INFO(kLog, "a second start handed over {} arguments", instance.argv.size());
  test_log(json::Json{{"host", "second_instance"}, {"argv", instance.argv}});
  // The link service sees the arguments before the callback runs. Only their number goes to the
  // ordinary log.
  if (deep_links_) deep_links_->second_instance(instance.argv);
  if (on_second_instance_) on_second_instance_(handle(), instance);
}

// ---- factory -------------------------------------------------------------------------------

namespace {

// A start that cannot tell whether another instance runs does not run beside it.
[[noreturn]] void refuse_to_start(const std::string& product_name, const std::string& why) {
  std::fprintf(stderr, "%s: %s; not starting another instance\n", product_name.c_str(), why.c_str());
  // _Exit skips the usual clean-up, stream flushing included, so the message is flushed by hand.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

HostFactory gtk_host(GtkHostOptions options) {
  return [options](AppBuilder builder, AppContext context) mutable -> tl::expected<AppHandle, std::string> {
    std::unique_ptr<HandoverReceiver> receiver;
    // The claim comes before GTK is initialised, so a second start hands over its arguments and
    // leaves without opening the display.
    if (builder.has_service(ServiceKind::SingleInstance)) {
      std::string path = options.instance_socket_path.value_or(instance_socket_path(context.identifier));
      // The resolved path is stored in the options that the application receives, since run()
      // later unlinks it; the lambda is mutable for this assignment.
      options.instance_socket_path = path;
      SecondInstance self{options.argv, std::filesystem::current_path().string()};
      HandoverOptions handover;
      handover.is_link = [schemes = context.deep_link_schemes](std::string_view arg) { return is_deep_link(arg, schemes); };
      auto claim = claim_instance(path, self, handover);
      if (!claim) refuse_to_start(context.product_name, claim.error());
      // Not being primary means another instance has taken the arguments, so the process ends here
      // with code 0 and does not return to the caller.
      if (!claim->primary) {
        if (claim->dropped_arguments > 0) {
          DUZ_WARN(kLog, "the arguments were more than a hand-over carries: handed over the first link only, dropped {} others",
                   claim->dropped_arguments);
        }
        DUZ_INFO(kLog, "handed the arguments to the running instance");
        std::fflush(nullptr);
        std::_Exit(0);
      }
      auto r = HandoverReceiver::create(claim->listen_fd, system_clock());
      if (!r) refuse_to_start(context.product_name, r.error());
      receiver = std::move(*r);
    }
    choose_software_painting(software_rendering());
    // Set before GTK starts: on X11 the name and the class make up the WM_CLASS by which the
    // desktop recognises the windows.
    g_set_prgname("duzivuroveri");
    gdk_set_program_class(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
    auto app = std::make_shared<GtkApp>(builder, std::move(context), options);
    // The receiver is adopted before start, so the application owns the socket during window
    // creation, and if start fails its destructor removes the watch.
    if (receiver) app->adopt_instance_socket(std::move(receiver));
    if (auto started = app->start(builder); !started) return tl::unexpected(started.error());
    return AppHandle(app);
  };
}

}  // namespace duz::framework::gtk
