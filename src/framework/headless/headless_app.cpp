/*
 * Runs the application with no display: windows, tray and services are records in memory, and each
 * operation is noted as JSON that a test can read back. `build` creates the registered services,
 * the tray, the declared windows and, when asked, the test bridge; `run` then turns the calling
 * thread into the event loop. Callbacks of the simulated inputs are posted to that loop's queue
 * instead of being called in place. Windows, services and tray hold the application weakly,
 * because it owns them. Locks are released before handlers run, so that a handler may call back
 * into the application.
 */
#include "framework/headless/headless_app.hpp"
#include "framework/program_file.hpp"

#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

#include "framework/headless/test_bridge.hpp"
#include "framework/sound_settings.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::framework::headless {

namespace {

constexpr std::string_view kLog = "duz_framework::headless";
// Used only to centre a window whose description gives no position.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

json::Json frame_json(const PhysicalFrame& f) {
  return json::Json{{"x", f.x}, {"y", f.y}, {"width", f.width}, {"height", f.height}};
}

}  // namespace

// ---- windows -----------------------------------------------------------------------------

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessApp> app, WindowDescription description, std::int64_t handle)
      : app_(std::move(app)), description_(std::move(description)), handle_(handle) {
    // The description decides the starting state. A window that asks for focus but starts hidden
    // is not focused.
    auto s = state_.lock_quiet();
    s->visible = description_.visible;
    s->focused = description_.visible && description_.focus;
    auto w = static_cast<std::int32_t>(description_.width);
    auto h = static_cast<std::int32_t>(description_.height);
    if (description_.position) {
      s->frame = {static_cast<std::int32_t>(description_.position->first),
                  static_cast<std::int32_t>(description_.position->second), w, h};
    } else {
      // Centres the window with integer halves: 800x600 on 1920x1080 gives x 560 and y 240. A
      // window larger than the screen gets a negative origin, for example x -40 for a width of
      // 2000.
      s->frame = {(kScreenWidth - w) / 2, (kScreenHeight - h) / 2, w, h};
    }
  }

  // Read without the lock, since the description does not change after construction.
  const std::string& label() const override { return description_.label; }

  WindowResult show() override {
    return change("show", [](State* s) {
      s->visible = true;
      s->minimized = false;
    });
  }
  WindowResult hide() override {
    // A hidden window gives up its focus too; `show` does not bring it back.
    return change("hide", [](State* s) {
      s->visible = false;
      s->focused = false;
    });
  }
  WindowResult set_focus() override {
    // Sets the flag alone: a hidden or minimized window stays as it is.
    return change("set_focus", [](State* s) { s->focused = true; });
  }
  WindowResult unminimize() override {
    return change("unminimize", [](State* s) { s->minimized = false; });
  }
  tl::expected<bool, std::string> is_visible() const override {
    auto s = state_.lock(kLog, "is_visible");
    if (s->destroyed) return tl::unexpected(gone());
    return s->visible;
  }
  tl::expected<bool, std::string> is_minimized() const override {
    auto s = state_.lock(kLog, "is_minimized");
    if (s->destroyed) return tl::unexpected(gone());
    return s->minimized;
  }
  WindowResult eval(std::string_view script) override {
    // No script is run. The text is kept in the record, where a test can check what would have
    // been sent to the page.
    auto r = change("eval", [](State*) {}, json::Json{{"script", std::string(script)}});
    // The one script with an effect: this exact text queues a fresh page load, so that the
    // page-load hooks fire as after a real reload. Any other spelling is only recorded. A
    // destroyed window has failed in `change` already and loads nothing.
    if (r && script == "window.location.reload()") {
      if (auto app = app_.lock()) app->load_page(description_.label);
    }
    return r;
  }
  WindowResult set_frame(const PhysicalFrame& frame) override {
    return change("set_frame", [&](State* s) { s->frame = frame; }, frame_json(frame));
  }
  tl::expected<PhysicalFrame, std::string> frame() const override {
    auto s = state_.lock(kLog, "frame");
    if (s->destroyed) return tl::unexpected(gone());
    return s->frame;
  }
  WindowResult set_shadow(bool enabled) override {
    return change("set_shadow", [&](State* s) { s->shadow = enabled; }, json::Json{{"enabled", enabled}});
  }
  tl::expected<std::int64_t, std::string> native_handle() const override {
    auto s = state_.lock(kLog, "native_handle");
    if (s->destroyed) return tl::unexpected(gone());
    return handle_;
  }
  // Asks first and destroys after: the handlers of CloseRequested may set `prevented`, and the
  // window then stays. The operation is recorded in either case, so a "close" without a later
  // "destroy" in the record is a prevented or still queued one.
  WindowResult close() override {
    auto app = app_.lock();
    if (!app) return tl::unexpected(gone());
    if (is_destroyed()) return tl::unexpected(gone());
    app->record_window_op(description_.label, "close");
    std::string label = description_.label;
    // Holds only a weak application and the label, and looks the window up again when it runs,
    // since the window may be gone by then.
    auto work = [weak = app_, label] {
      auto a = weak.lock();
      if (!a) return;
      bool prevented = false;
      // The event carries a pointer to a local variable. This works because delivery calls the
      // handlers before it returns; a handler must not keep the pointer.
      a->deliver_window_event(label, WindowEvent{WindowEvent::Kind::CloseRequested, &prevented});
      if (!prevented) {
        // The result is ignored: if a handler has destroyed the window in the meantime, there is
        // nothing left to do.
        if (auto w = a->get_window(label)) (void)w->destroy();
      }
    };
    // On the loop's thread the handlers run before `close` returns. From other threads the work is
    // queued, so success there means only that the request was accepted, not that the window has
    // closed.
    if (app->is_main_thread()) {
      work();
      return {};
    }
    return app->post(work);
  }
  // Destroys without asking, so CloseRequested is not sent. The flag is tested and set under one
  // lock, so of two concurrent calls one goes on and the other gets the error, and Destroyed is
  // delivered once.
  WindowResult destroy() override {
    {
      auto s = state_.lock(kLog, "destroy");
      if (s->destroyed) return tl::unexpected(gone());
      s->destroyed = true;
      s->visible = false;
    }
    if (auto app = app_.lock()) {
      app->record_window_op(description_.label, "destroy");
      // Must come before `remove_window`: delivery finds the window by its label and would reach
      // no handler once the entry is gone.
      app->deliver_window_event(description_.label, WindowEvent{WindowEvent::Kind::Destroyed, nullptr});
      app->remove_window(description_.label);
    }
    return {};
  }
  void on_window_event(std::function<void(const WindowEvent&)> handler) override {
    auto s = state_.lock(kLog, "on_window_event");
    s->handlers.push_back(std::move(handler));
  }

  // Returns a copy, so that the handlers run without the window's lock and may register others or
  // change the window. A handler added during an event is called from the next event on.
  std::vector<std::function<void(const WindowEvent&)>> handlers() const {
    auto s = state_.lock(kLog, "handlers");
    return s->handlers;
  }
  bool is_destroyed() const {
    auto s = state_.lock(kLog, "is_destroyed");
    return s->destroyed;
  }
  // Called by the application's `record` while it holds the record's lock, so this takes the
  // window's lock second. Code that holds the window's lock must therefore not ask for the
  // record's lock.
  json::Json snapshot() const {
    auto s = state_.lock(kLog, "snapshot");
    return json::Json{{"label", description_.label},    {"title", description_.title},
                      {"page", description_.page},      {"visible", s->visible},
                      {"focused", s->focused},          {"minimized", s->minimized},
                      {"shadow", s->shadow},            {"decorations", description_.decorations},
                      {"frame", frame_json(s->frame)},  {"handle", handle_}};
  }

 private:
  std::string gone() const { return fmt::format("window `{}` no longer exists", description_.label); }

  // The common path of the changing operations: refuse a destroyed window, change the state, then
  // record. `fn` runs under the window's lock and must not call the window's other methods.
  template <typename Fn>
  WindowResult change(std::string_view op, Fn fn, json::Json args = json::Json::object()) {
    {
      auto s = state_.lock(kLog, op);
      if (s->destroyed) return tl::unexpected(gone());
      fn(&*s);
    }
    // Outside the block above on purpose. `HeadlessApp::record` locks the record first and the
    // window second; recording with the window still locked would take them in the opposite order
    // and could deadlock.
    if (auto app = app_.lock()) app->record_window_op(description_.label, op, std::move(args));
    return {};
  }

  std::weak_ptr<HeadlessApp> app_;
  WindowDescription description_;
  std::int64_t handle_;
  struct State {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool shadow = true;
    bool destroyed = false;
    PhysicalFrame frame;
    std::vector<std::function<void(const WindowEvent&)>> handlers;
  };
  // Mutable so that the const readers can lock it.
  mutable RecoveringMutex<State> state_{"headless window"};
};

// ---- services ----------------------------------------------------------------------------

namespace {

// The base of the services: each operation becomes an entry under the service's name. The
// application owns the services, so a strong pointer back would keep both alive for ever; once the
// application is gone, `note` does nothing.
class RecordingService {
 public:
  RecordingService(std::weak_ptr<HeadlessApp> app, std::string name) : app_(std::move(app)), name_(std::move(name)) {}

 protected:
  void note(std::string_view op, json::Json args = json::Json::object()) const {
    if (auto app = app_.lock()) app->record_service_op(name_, op, std::move(args));
  }
  std::weak_ptr<HeadlessApp> app_;
  std::string name_;
};

// Has no behaviour of its own: a second start is played by
// `HeadlessApp::simulate_second_instance`, which calls the callback given at registration.
class HeadlessSingleInstance final : public SingleInstanceService, RecordingService {
 public:
  using RecordingService::RecordingService;
};

class HeadlessOpener final : public OpenerService, RecordingService {
 public:
  using RecordingService::RecordingService;
  ServiceResult open_url(const std::string& url, const std::optional<std::string>& with) override {
    // A missing `with` is written as null, so the entry has the same keys in both cases.
    note("open_url", json::Json{{"url", url}, {"with", with ? json::Json(*with) : json::Json(nullptr)}});
    return {};
  }
  // Chooses as the desktop host does, from this process's PATH, and records what it would start.
  ServiceResult open_sound_settings() override {
    auto command = choose_sound_settings_from_environment();
    // A failed choice goes back to the caller and leaves no entry in the record.
    if (!command) return tl::unexpected(command.error());
    note("open_sound_settings", json::Json{{"argv", command->argv}});
    return {};
  }
};

class HeadlessShortcuts final : public GlobalShortcutService, RecordingService {
 public:
  using RecordingService::RecordingService;
  // Handlers add up: registering a chord twice keeps both, and a simulated press calls them in the
  // order of registration. Chords are compared as plain text, so two spellings of one chord are
  // two entries.
  ServiceResult register_shortcut(const std::string& chord, ShortcutHandler handler) override {
    note("register", json::Json{{"chord", chord}});
    (*handlers_.lock(kLog, "register"))[chord].push_back(std::move(handler));
    return {};
  }
  ServiceResult unregister_all() override {
    note("unregister_all");
    handlers_.lock(kLog, "unregister_all")->clear();
    return {};
  }
  bool is_registered(const std::string& chord) const override {
    return handlers_.lock(kLog, "is_registered")->count(chord) > 0;
  }
  // A copy, empty for an unknown chord. The caller can post it to the loop without holding the
  // lock, and a later `unregister_all` does not affect a press that is already queued.
  std::vector<ShortcutHandler> handlers(const std::string& chord) const {
    auto handlers = handlers_.lock(kLog, "handlers");
    auto it = handlers->find(chord);
    return it == handlers->end() ? std::vector<ShortcutHandler>{} : it->second;
  }

 private:
  mutable RecoveringMutex<std::map<std::string, std::vector<ShortcutHandler>>> handlers_{"headless shortcuts"};
};

// One store file as a JSON object in memory. Reads leave no entry in the record; changes, `save`
// and `reload` do.
class MemoryStore final : public KeyValueStore {
 public:
  MemoryStore(std::function<void(std::string_view, json::Json)> note, std::string file)
      : note_(std::move(note)), file_(std::move(file)) {}
  std::optional<json::Json> get(const std::string& key) const override {
    auto values = values_.lock(kLog, "get");
    // Tested first because `at` throws for a key that is not there.
    if (!values->contains(key)) return std::nullopt;
    return values->at(key);
  }
  void set(const std::string& key, json::Json value) override {
    // Only the file and the key are recorded, not the value; a test that needs the value reads the
    // store.
    note_("set", json::Json{{"file", file_}, {"key", key}});
    (*values_.lock(kLog, "set"))[key] = std::move(value);
  }
  bool remove(const std::string& key) override {
    note_("remove", json::Json{{"file", file_}, {"key", key}});
    // True only if the key was there. The attempt is recorded either way.
    return values_.lock(kLog, "remove")->erase(key) > 0;
  }
  std::vector<std::string> keys() const override {
    auto values = values_.lock(kLog, "keys");
    std::vector<std::string> out;
    for (auto it = values->begin(); it != values->end(); ++it) out.push_back(it.key());
    return out;
  }
  // Nothing is written: the entry shows that the program asked for it.
  ServiceResult save() override {
    note_("save", json::Json{{"file", file_}});
    return {};
  }
  // The values in memory stay as they are, since there is no file to read them from again.
  ServiceResult reload() override {
    note_("reload", json::Json{{"file", file_}});
    return {};
  }

 private:
  std::function<void(std::string_view, json::Json)> note_;
  std::string file_;
  mutable RecoveringMutex<json::Json> values_{"headless store", json::Json::object()};
};

// Store files held in memory: the headless host never writes the application folder.
class HeadlessStoreFiles final : public StoreFileService, RecordingService {
 public:
  using RecordingService::RecordingService;
  tl::expected<std::shared_ptr<KeyValueStore>, std::string> store(const std::string& file_name) override {
    auto stores = stores_.lock(kLog, "store");
    // The first request for a name makes an empty slot and fills it; later requests get the same
    // store, so that all users of one file see each other's values. The lock is held throughout,
    // so two threads cannot create two stores for one name.
    auto& slot = (*stores)[file_name];
    if (!slot) {
      slot = std::make_shared<MemoryStore>([this](std::string_view op, json::Json args) { note(op, std::move(args)); },
                                           file_name);
    }
    return slot;
  }

 private:
  RecoveringMutex<std::map<std::string, std::shared_ptr<KeyValueStore>>> stores_{"headless store files"};
};

// Only a flag, off at the start. It is atomic, so it needs no lock, and nothing is registered with
// the desktop.
class HeadlessAutostart final : public AutostartService, RecordingService {
 public:
  using RecordingService::RecordingService;
  ServiceResult enable() override {
    note("enable");
    enabled_ = true;
    return {};
  }
  ServiceResult disable() override {
    note("disable");
    enabled_ = false;
    return {};
  }
  tl::expected<bool, std::string> is_enabled() const override { return enabled_.load(); }

 private:
  std::atomic<bool> enabled_{false};
};

class HeadlessNotifications final : public NotificationService, RecordingService {
 public:
  using RecordingService::RecordingService;
  ServiceResult notify(const std::string& title, const std::string& body) override {
    note("notify", json::Json{{"title", title}, {"body", body}});
    return {};
  }
};

class HeadlessDeepLinks final : public DeepLinkService, RecordingService {
 public:
  using RecordingService::RecordingService;
  std::optional<std::vector<std::string>> current() const override { return std::nullopt; }
  void on_open_url(std::function<void(const std::vector<std::string>&)> handler) override {
    note("on_open_url");
    handler_ = std::move(handler);
  }

 private:
  std::function<void(const std::vector<std::string>&)> handler_;
};

class HeadlessProcess final : public ProcessService, RecordingService {
 public:
  using RecordingService::RecordingService;
  // Returns to its caller: the process does not end here. The loop finishes the queued work first
  // and `run` then returns the code.
  void exit(int code) override {
    note("exit", json::Json{{"code", code}});
    if (auto app = app_.lock()) app->request_exit(code);
  }
  void restart() override {
    note("restart");
    if (auto app = app_.lock()) app->request_restart();
  }
};

// Goes down into submenus, and only those carry an "entries" key. The order of the menu is kept.
json::Json tray_entries_json(const std::vector<TrayMenuEntry>& entries) {
  json::Json out = json::Json::array();
  for (const auto& e : entries) {
    const char* kind = e.kind == TrayMenuEntry::Kind::Item ? "item" : e.kind == TrayMenuEntry::Kind::Check ? "check" : "submenu";
    json::Json j{{"kind", kind}, {"id", e.id}, {"label", e.label}, {"enabled", e.enabled}, {"checked", e.checked}};
    if (e.kind == TrayMenuEntry::Kind::Submenu) j["entries"] = tray_entries_json(e.entries);
    out.push_back(std::move(j));
  }
  return out;
}

// Searches depth first and returns the first match, testing a submenu itself before its contents.
// The pointer leads into the caller's vector, so it is good only while the tray's lock is held and
// the entries are not replaced.
template <typename Pred>
TrayMenuEntry* find_entry(std::vector<TrayMenuEntry>& entries, const Pred& pred) {
  for (auto& e : entries) {
    if (pred(e)) return &e;
    if (e.kind == TrayMenuEntry::Kind::Submenu) {
      if (auto* inner = find_entry(e.entries, pred)) return inner;
    }
  }
  return nullptr;
}

// Submenus are passed over even if their id matches, because they cannot be clicked or checked;
// their contents are still searched.
TrayMenuEntry* find_item(std::vector<TrayMenuEntry>& entries, const std::string& id) {
  return find_entry(entries, [&](const TrayMenuEntry& e) { return e.kind != TrayMenuEntry::Kind::Submenu && e.id == id; });
}

}  // namespace

// ---- tray --------------------------------------------------------------------------------

ServiceResult HeadlessTray::create(TraySpec spec) {
  auto state = state_.lock_quiet();
  if (auto it = state->failures.find("create"); it != state->failures.end()) return tl::unexpected(it->second);
  if (state->spec) return tl::unexpected(std::string("the tray icon already exists"));
  state->spec = std::move(spec);
  return {};
}

ServiceResult HeadlessTray::set_checked(const std::string& id, bool checked) {
  auto state = state_.lock_quiet();
  if (auto it = state->failures.find("set_checked"); it != state->failures.end()) return tl::unexpected(it->second);
  if (!state->spec) return tl::unexpected(std::string("there is no tray icon"));
  auto* item = find_item(state->spec->menu, id);
  // An ordinary item with this id is an error too, the same one as for an unknown id.
  if (!item || item->kind != TrayMenuEntry::Kind::Check) return tl::unexpected(fmt::format("no check item `{}`", id));
  item->checked = checked;
  return {};
}

// Finds the submenu by its label, at any depth, and replaces its whole contents; old entries are
// not merged in. With two submenus of one label the first in menu order is changed.
ServiceResult HeadlessTray::replace_submenu(const std::string& label, std::vector<TrayMenuEntry> entries) {
  auto state = state_.lock_quiet();
  if (auto it = state->failures.find("replace_submenu"); it != state->failures.end()) return tl::unexpected(it->second);
  if (!state->spec) return tl::unexpected(std::string("there is no tray icon"));
  auto* submenu = find_entry(state->spec->menu, [&](const TrayMenuEntry& e) {
    return e.kind == TrayMenuEntry::Kind::Submenu && e.label == label;
  });
  if (!submenu) return tl::unexpected(fmt::format("no submenu `{}`", label));
  submenu->entries = std::move(entries);
  return {};
}

// Null stands for "no tray icon". Of the picture only the size is recorded, not the pixels.
json::Json HeadlessTray::record() const {
  auto state = state_.lock_quiet();
  if (!state->spec) return nullptr;
  const auto& spec = *state->spec;
  json::Json icon = nullptr;
  if (spec.icon) icon = json::Json{{"width", spec.icon->width}, {"height", spec.icon->height}};
  return json::Json{{"id", spec.id}, {"tooltip", spec.tooltip}, {"icon", icon}, {"menu", tray_entries_json(spec.menu)}};
}

// Plays a click by the user. Errors such as an unknown item are returned at once, while the menu
// handler runs later on the loop.
ServiceResult HeadlessTray::click(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    auto state = state_.lock_quiet();
    if (!state->spec) return tl::unexpected(std::string("there is no tray icon"));
    auto* item = find_item(state->spec->menu, id);
    if (!item) return tl::unexpected(fmt::format("no menu item `{}`", id));
    // The mark flips before the handler is called, so a handler that reads the menu finds the new
    // state: a checked item is already unchecked by then.
    if (item->kind == TrayMenuEntry::Kind::Check) item->checked = !item->checked;
    // Copied out so that the handler runs without the tray's lock; it may well call `set_checked`,
    // which takes that lock itself.
    handler = state->spec->on_menu;
  }
  auto app = app_.lock();
  if (!app) return tl::unexpected(std::string("the application is gone"));
  // A tray without a handler is no error: the click has still changed the check mark.
  if (!handler) return {};
  return app->post([handler, id] { handler(id); });
}

ServiceResult HeadlessTray::pointer(TrayPointerEvent event) {
  std::function<void(TrayPointerEvent)> handler;
  {
    auto state = state_.lock_quiet();
    if (!state->spec) return tl::unexpected(std::string("there is no tray icon"));
    handler = state->spec->on_pointer;
  }
  auto app = app_.lock();
  if (!app) return tl::unexpected(std::string("the application is gone"));
  if (!handler) return {};
  return app->post([handler, event] { handler(event); });
}

// Plants an error for "create", "set_checked" or "replace_submenu", or takes it away when `error`
// is empty. It stays until removed, so every call in between fails; other names have no effect.
void HeadlessTray::fail(const std::string& op, std::optional<std::string> error) {
  auto state = state_.lock_quiet();
  if (error) {
    state->failures[op] = *error;
  } else {
    state->failures.erase(op);
  }
}

// ---- application -------------------------------------------------------------------------

HeadlessApp::HeadlessApp(AppBuilder builder, AppContext context, HeadlessOptions options)
    : Application(builder.take_state(), builder.take_hooks(), std::move(context)), options_(std::move(options)) {
  // Every registered kind is remembered for `services_record`, including one that gets no service
  // object. The services themselves are made in `build`, since they need a weak pointer, which
  // does not exist before the shared pointer owns the object.
  for (const auto& s : builder.services()) {
    registered_.push_back(s.kind);
    if (s.kind == ServiceKind::SingleInstance) on_second_instance_ = s.on_second_instance;
  }
}

HeadlessApp::~HeadlessApp() {
  // Covers an application that was built but never run; `run` stops the bridge itself at its end.
  if (bridge_) bridge_->stop();
}

tl::expected<std::shared_ptr<HeadlessApp>, std::string> HeadlessApp::build(AppBuilder builder, AppContext context,
                                                                        HeadlessOptions options) {
  // A copy, taken before the builder is moved into the constructor on the next line.
  auto kinds = builder.services();
  auto app = std::make_shared<HeadlessApp>(std::move(builder), std::move(context), std::move(options));
  std::weak_ptr<HeadlessApp> weak = app;
  for (const auto& s : kinds) {
    std::string name(service_kind_name(s.kind));
    switch (s.kind) {
      case ServiceKind::SingleInstance:
        app->services_.single_instance = std::make_shared<HeadlessSingleInstance>(weak, name);
        break;
      case ServiceKind::Opener: app->services_.opener = std::make_shared<HeadlessOpener>(weak, name); break;
      case ServiceKind::GlobalShortcuts:
        app->services_.global_shortcuts = std::make_shared<HeadlessShortcuts>(weak, name);
        break;
      case ServiceKind::StoreFiles: app->services_.store_files = std::make_shared<HeadlessStoreFiles>(weak, name); break;
      case ServiceKind::Autostart: app->services_.autostart = std::make_shared<HeadlessAutostart>(weak, name); break;
      case ServiceKind::Notifications:
        app->services_.notifications = std::make_shared<HeadlessNotifications>(weak, name);
        break;
      case ServiceKind::DeepLinks: app->services_.deep_links = std::make_shared<HeadlessDeepLinks>(weak, name); break;
      case ServiceKind::Process: app->services_.process = std::make_shared<HeadlessProcess>(weak, name); break;
      case ServiceKind::Updater: break;  // the account subsystem updates the program itself
    }
  }
  app->tray_ = std::make_shared<HeadlessTray>(weak);
  app->services_.tray = app->tray_;
  // Windows come after the services and the tray, so whatever a window sets off finds them in
  // place. Page loads queued here wait until `run` starts the loop. One window that cannot be
  // created fails the whole build.
  for (const auto& description : app->context().windows) {
    if (auto w = app->create_window(description); !w) return tl::unexpected(w.error());
  }
  // Last, so that a client that connects finds all declared windows.
  if (app->options_.bridge_path) {
    if (auto r = app->start_bridge(*app->options_.bridge_path); !r) return tl::unexpected(r.error());
  }
  return app;
}

ServiceResult HeadlessApp::start_bridge(const std::string& path) {
  auto bridge = std::make_unique<TestBridge>(std::static_pointer_cast<HeadlessApp>(handle()));
  if (auto r = bridge->listen(path); !r) return r;
  // Kept only once it listens: after a failure `bridge_` stays empty and there is nothing to stop.
  bridge_ = std::move(bridge);
  return {};
}

// Order matters: the thread is noted first, so that calls made from Ready or from the setup count
// as being on the main thread; then Ready, then the setup, and only then the queue. Page loads of
// the declared windows therefore reach the hooks after the setup has run.
int HeadlessApp::run(RunEventHandler on_run_event) {
  {
    std::lock_guard lock(loop_mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  on_run_event_ = std::move(on_run_event);
  auto self = handle();
  if (options_.exit_on_signals) {
    // Weak, so that the waiting thread does not keep the application alive after `run` has
    // returned.
    std::weak_ptr<HeadlessApp> weak = std::static_pointer_cast<HeadlessApp>(self);
    auto waiter = spawn_thread({"duz-signals"}, [weak] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGHUP);
      int sig = 0;
      // Takes one signal and then ends the thread. The signal asks for an ordinary exit with code
      // 0, so queued work and the exit events still take place.
      if (sigwait(&set, &sig) != 0) return;
      DUZ_DEBUG(kLog, "signal {} received: ending the event loop", sig);
      if (auto app = weak.lock()) app->request_exit(0);
    });
    // Not fatal: the loop runs all the same and can be ended by `request_exit`.
    if (!waiter) DUZ_WARN(kLog, "could not start the signal thread: {}", waiter.error());
  }
  if (on_run_event_) on_run_event_(self, RunEvent{RunEvent::Kind::Ready, {}, std::nullopt});
  run_setup();
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(loop_mutex_);
      // The condition is also tested before waiting, so work or an exit request from before the
      // loop started is not missed.
      loop_ready_.wait(lock, [&] { return !queue_.empty() || exit_requested_; });
      // An exit request ends the loop only when the queue is empty. With two items queued at that
      // time both run, and so does anything they post.
      if (queue_.empty()) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the loop's lock, since the work may itself post, ask for an exit or ask which
    // thread it is on.
    work();
  }
  // The loop is over at this point: work that these two handlers post is accepted but dropped
  // below, unrun.
  if (on_run_event_) {
    on_run_event_(self, RunEvent{RunEvent::Kind::ExitRequested, {}, std::nullopt});
    on_run_event_(self, RunEvent{RunEvent::Kind::Exit, {}, std::nullopt});
  }
  int code;
  {
    std::lock_guard lock(loop_mutex_);
    // Set under the same lock that `post` takes, so a piece of work is either in the queue before
    // it is cleared or refused with an error; none can be added afterwards.
    loop_ended_ = true;
    queue_.clear();
    code = exit_code_;
  }
  if (bridge_) bridge_->stop();
  // Reached after the exit events and with the bridge stopped. A successful exec replaces the
  // process, so the message is logged only on failure, and `run` then returns the code as usual.
  if (restart_requested_) {
    // Every event emitted has reached the bridge's clients by now (they are written as they
    // are emitted); the program file taken at start runs again with the same arguments.
    DUZ_ERROR(kLog, "restart failed: {}", exec_program_file());
  }
  return code;
}

void HeadlessApp::request_restart() {
  // Set before the exit is requested, so that the loop cannot end without seeing it. If an exit
  // was already under way its code stays, but the program still restarts.
  restart_requested_ = true;
  request_exit(0);
}

// May be called from any thread, and before `run`: the work then waits in the queue. Success means
// queued, not done.
ServiceResult HeadlessApp::post(std::function<void()> work) {
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_ended_) return tl::unexpected(std::string("the event loop has ended"));
    queue_.push_back(std::move(work));
  }
  loop_ready_.notify_one();
  return {};
}

// False for every thread until `run` has noted its own, because a default thread id equals that of
// no running thread. A `close` before `run` is therefore queued.
bool HeadlessApp::is_main_thread() const {
  std::lock_guard lock(loop_mutex_);
  return main_thread_ == std::this_thread::get_id();
}

void HeadlessApp::request_exit(int code) {
  {
    std::lock_guard lock(loop_mutex_);
    // The first request decides the code: an exit with 3 followed by one with 0 returns 3.
    if (!exit_requested_) exit_code_ = code;
    exit_requested_ = true;
  }
  loop_ready_.notify_all();
}

// The check for a taken label and the insertion share one lock, so two threads cannot both create
// a window with the same label. A refused call uses up no handle.
tl::expected<WindowRef, std::string> HeadlessApp::create_window(const WindowDescription& description) {
  std::shared_ptr<HeadlessWindow> window;
  {
    auto rec = record_.lock_quiet();
    if (rec->windows.count(description.label)) {
      return tl::unexpected(fmt::format("a window labelled `{}` already exists", description.label));
    }
    window = std::make_shared<HeadlessWindow>(std::static_pointer_cast<HeadlessApp>(handle()), description,
                                              rec->next_handle++);
    rec->windows[description.label] = window;
    rec->order.push_back(description.label);
    // Pushed directly and not through `record_window_op`, which would lock the record a second
    // time.
    rec->ops.push_back(json::Json{{"window", description.label}, {"op", "create"}, {"visible", description.visible}});
  }
  DUZ_DEBUG(kLog, "window `{}` created", description.label);
  // After the lock is released, and only queued: the caller has its window before the page-load
  // hooks see it.
  if (options_.auto_page_load) load_page(description.label);
  return window;
}

WindowRef HeadlessApp::get_window(std::string_view label) const {
  // Null for an unknown or destroyed label. The result shares ownership, so it stays valid after
  // the window is removed, though its methods then answer with an error.
  auto rec = record_.lock_quiet();
  auto it = rec->windows.find(std::string(label));
  return it == rec->windows.end() ? nullptr : it->second;
}

std::vector<std::string> HeadlessApp::window_labels() const {
  auto rec = record_.lock_quiet();
  return rec->order;
}

// Map and order are changed under one lock, since `record` looks up every label of the order in
// the map. The label is free for a new window afterwards.
void HeadlessApp::remove_window(const std::string& label) {
  auto rec = record_.lock_quiet();
  rec->windows.erase(label);
  std::erase(rec->order, label);
}

void HeadlessApp::load_page(const std::string& label) {
  std::weak_ptr<HeadlessApp> weak = std::static_pointer_cast<HeadlessApp>(handle());
  (void)post([weak, label] {
    auto app = weak.lock();
    if (!app) return;
    // Both phases run in one piece of work, so nothing else on the loop comes between them. The
    // window is looked up for each phase, because a hook for Started may destroy it, and Finished
    // is then left out.
    for (auto phase : {PageLoadPhase::Started, PageLoadPhase::Finished}) {
      auto window = app->get_window(label);
      if (!window) return;
      app->dispatch_page_load(window, phase);
    }
  });
}

// Calls the handlers on the calling thread, so an event from `destroy` runs wherever `destroy` was
// called. The shared pointer keeps the window alive throughout, even if a handler removes it.
void HeadlessApp::deliver_window_event(const std::string& label, const WindowEvent& event) {
  std::shared_ptr<HeadlessWindow> window;
  {
    auto rec = record_.lock_quiet();
    auto it = rec->windows.find(label);
    if (it != rec->windows.end()) window = it->second;
  }
  if (!window) return;
  for (const auto& h : window->handlers()) h(event);
  // The window's own handlers come first, then the program's. Before `run` has stored the latter,
  // only the window's handlers hear of the event.
  if (on_run_event_) on_run_event_(handle(), RunEvent{RunEvent::Kind::WindowEvent, label, event.kind});
}

ServiceResult HeadlessApp::simulate_page_load(const std::string& label, PageLoadPhase phase) {
  std::weak_ptr<HeadlessApp> weak = std::static_pointer_cast<HeadlessApp>(handle());
  // Looked up twice: here so that the caller gets an error for an unknown label, and again on the
  // loop, where the window may have gone in the meantime.
  if (!get_window(label)) return tl::unexpected(fmt::format("no window labelled `{}`", label));
  return post([weak, label, phase] {
    auto app = weak.lock();
    if (!app) return;
    if (auto window = app->get_window(label)) app->dispatch_page_load(window, phase);
  });
}

ServiceResult HeadlessApp::simulate_close_request(const std::string& label) {
  auto window = get_window(label);
  if (!window) return tl::unexpected(fmt::format("no window labelled `{}`", label));
  return window->close();
}

ServiceResult HeadlessApp::simulate_second_instance(SecondInstance instance) {
  if (!on_second_instance_) return tl::unexpected(service_not_registered("single-instance"));
  auto callback = on_second_instance_;
  // Recorded when the second start is simulated, not when the callback runs, and before `instance`
  // is moved into the queued work.
  record_service_op("single-instance", "second_instance", json::Json{{"argv", instance.argv}, {"cwd", instance.cwd}});
  std::weak_ptr<Application> weak = shared_from_this();
  return post([weak, callback, instance = std::move(instance)] {
    if (auto app = weak.lock()) callback(app, instance);
  });
}

ServiceResult HeadlessApp::simulate_shortcut(const std::string& chord, ShortcutState state) {
  // Gives null when the service was not registered, since casting an empty pointer yields an empty
  // pointer.
  auto shortcuts = std::dynamic_pointer_cast<HeadlessShortcuts>(services_.global_shortcuts);
  if (!shortcuts) return tl::unexpected(service_not_registered("global-shortcut"));
  // The handlers of this moment are the ones called, even if they are unregistered before the loop
  // gets to them.
  auto handlers = shortcuts->handlers(chord);
  if (handlers.empty()) return tl::unexpected(fmt::format("no shortcut `{}` is registered", chord));
  return post([handlers, state] {
    for (const auto& h : handlers) h(state);
  });
}

void HeadlessApp::add_event_sink(EventSink sink) { sinks_.lock_quiet()->push_back(std::move(sink)); }

ServiceResult HeadlessApp::deliver_event(const EventMessage& message) {
  // The lock lasts only for this copy. A sink may therefore add another one, which receives
  // messages from the next event on. Sinks are called on the emitting thread, in the order they
  // were added.
  std::vector<EventSink> sinks = *sinks_.lock_quiet();
  for (const auto& s : sinks) s(message);
  return {};
}

json::Json HeadlessApp::record() const {
  auto rec = record_.lock_quiet();
  json::Json windows = json::Json::array();
  // Windows appear in the order of creation. Each snapshot locks its window while the record is
  // locked, the order that `HeadlessWindow::change` relies on.
  for (const auto& label : rec->order) windows.push_back(rec->windows.at(label)->snapshot());
  return json::Json{{"windows", std::move(windows)}, {"ops", rec->ops}};
}

json::Json HeadlessApp::services_record() const {
  json::Json registered = json::Json::array();
  for (auto kind : registered_) registered.push_back(std::string(service_kind_name(kind)));
  auto rec = record_.lock_quiet();
  return json::Json{{"registered", std::move(registered)}, {"ops", rec->service_ops}};
}

// Arguments are laid flat beside the fixed keys: exit with {"code": 3} becomes an entry with
// "service", "op" and "code". An argument must not be named "service" or "op", as it would
// overwrite that key.
void HeadlessApp::record_service_op(std::string_view service, std::string_view op, json::Json args) {
  json::Json entry{{"service", std::string(service)}, {"op", std::string(op)}};
  for (auto it = args.begin(); it != args.end(); ++it) entry[it.key()] = it.value();
  record_.lock_quiet()->service_ops.push_back(std::move(entry));
}

// The same flat form for windows, where "window" and "op" are the taken names. The entry is built
// before the lock is taken, which keeps the locked part to one insertion.
void HeadlessApp::record_window_op(const std::string& label, std::string_view op, json::Json args) {
  json::Json entry{{"window", label}, {"op", std::string(op)}};
  for (auto it = args.begin(); it != args.end(); ++it) entry[it.key()] = it.value();
  record_.lock_quiet()->ops.push_back(std::move(entry));
}

HostFactory headless_host(HeadlessOptions options) {
  // The options are captured by value and copied for each build, so the factory can outlive its
  // maker's variables and be called more than once.
  return [options](AppBuilder builder, AppContext context) -> tl::expected<AppHandle, std::string> {
    auto app = HeadlessApp::build(std::move(builder), std::move(context), options);
    if (!app) return tl::unexpected(app.error());
    return AppHandle(*app);
  };
}

}  // namespace duz::framework::headless
