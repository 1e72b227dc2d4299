/*
 * Turns framework service calls into GLib, libnotify and file operations on the Linux desktop. A
 * link travels from the desktop entry written at registration, through a program start whose
 * arguments are filtered by scheme, to the stored current links and, for a second start, to the
 * pages and registered handlers. Services that need the application hold it weakly and lock it per
 * call, so none of them keeps it alive. State reachable from several threads sits behind a mutex.
 * Files are written beside their target or through a replacing helper, and key-value changes stay
 * in memory until saved.
 */
#include "framework/gtk/gtk_services.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "framework/gtk/gtk_app.hpp"
#include "framework/gtk/page_painting.hpp"
#include "framework/sound_settings.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::framework::gtk {

namespace {

constexpr std::string_view kLog = "duz_framework::gtk";
constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Takes ownership of `error`: the message is copied before the error is freed, so the caller must
// not use it afterwards. A null error, or one without a message, gives `fallback`.
std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// Answers the lower-cased scheme, or nothing when the text is not shaped like a URL. "Web+X:a"
// gives "web+x"; ":a" has an empty scheme and "1x:a" starts with a digit, so both give nothing.
std::optional<std::string> url_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The whole text is checked, not just the scheme, so "web:a b" is refused too. Without the cast,
  // bytes of UTF-8 letters would be negative where char is signed and would count as controls.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20) return std::nullopt;  // no blanks or controls in a URL
  }
  return scheme;
}

// The match is exact against a lower-cased scheme, so entries in `schemes` must be lower case:
// "WEB:a" matches "web", but nothing matches an entry "Web".
bool is_deep_link(std::string_view text, const std::vector<std::string>& schemes) {
  auto scheme = url_scheme(text);
  if (!scheme) return false;
  for (const auto& s : schemes) {
    if (s == *scheme) return true;
  }
  return false;
}

// ---- deep links ----------------------------------------------------------------------------

GtkDeepLinks::GtkDeepLinks(std::weak_ptr<GtkApp> app, std::vector<std::string> schemes)
    : app_(std::move(app)), schemes_(std::move(schemes)) {}

// The namespace qualifier is needed because this member hides the free function of the same name.
bool GtkDeepLinks::is_deep_link(std::string_view text) const { return gtk::is_deep_link(text, schemes_); }

std::optional<std::vector<std::string>> GtkDeepLinks::current() const { return state_.lock_quiet()->current; }

void GtkDeepLinks::on_open_url(std::function<void(const std::vector<std::string>&)> handler) {
  state_.lock_quiet()->handlers.push_back(std::move(handler));
}

// Records links from the program's own command line, skipping the program path at index 0. No
// event is sent and no handler is called; the links are found through `current`, which stays as it
// was when there are none.
void GtkDeepLinks::start_with(const std::vector<std::string>& argv) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (is_deep_link(argv[i])) links.push_back(argv[i]);
  }
  if (!links.empty()) state_.lock_quiet()->current = std::move(links);
}

// Accepts just the shape a desktop launch produces, the program path plus one URL, matching the
// single %u in the desktop entry. A start with further arguments changes nothing, even if one of
// them is a link.
void GtkDeepLinks::second_instance(const std::vector<std::string>& argv) {
  if (argv.size() != 2 || !is_deep_link(argv[1])) return;
  std::vector<std::string> urls{argv[1]};
  std::vector<std::function<void(const std::vector<std::string>&)>> handlers;
  {
    // The handlers are copied so that they run after the lock is released; a handler may then call
    // `current` or `on_open_url` without waiting on a lock its own thread holds.
    auto state = state_.lock_quiet();
    state->current = urls;
    handlers = state->handlers;
  }
  // The current links are already stored here, so a page or handler that reacts by asking for them
  // sees this URL. If the application has gone, the event is skipped but the handlers still run.
  if (auto app = app_.lock()) (void)app->emit(kDeepLinkEvent, json::Json(urls));
  for (const auto& h : handlers) h(urls);
}

// ---- scheme handler registration ------------------------------------------------------------

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Leaves a file with the same contents untouched. Otherwise the text goes to a sibling ".tmp" file
// that is renamed over the target, so a reader sees the old text or the new one, not a
// half-written file.
ServiceResult write_if_changed(const std::filesystem::path& path, const std::string& text) {
  if (std::filesystem::exists(path) && read_text(path) == text) return {};
  std::error_code ec;
  // A failure here is not reported by itself; it shows when the temporary file cannot be opened
  // below.
  std::filesystem::create_directories(path.parent_path(), ec);
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered bytes must reach the system before the stream is tested, or a write error such as a
    // full disk would go unseen. The enclosing block then closes the file before the rename.
    out.flush();
    if (!out) return tl::unexpected(fmt::format("writing {}: {}", tmp.string(), std::strerror(errno)));
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return tl::unexpected(fmt::format("replacing {}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace

// The order of the two passes matters. A program path /a$b becomes /a\$b in the first and /a\\$b
// in the second; a single backslash in the path ends up as four.
std::string scheme_handler_entry(const std::string& product_name, const std::string& program,
                                 const std::vector<std::string>& schemes) {
  // Inside a quoted Exec argument, `"`, `` ` ``, `$` and `\` are escaped with a backslash; the
  // desktop-entry string escape then doubles every backslash.
  std::string quoted;
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec=\"{}\" %u\nTerminal=false\nNoDisplay=true\n"
      "StartupNotify=false\nMimeType={}\n",
      product_name, escaped, mime);
}

// The desktop entry is written before the list that refers to it, so a failure in between does not
// leave associations naming an entry that was not written. With no schemes nothing is touched.
ServiceResult register_scheme_handlers(const std::string& identifier, const std::string& product_name,
                                       const std::vector<std::string>& schemes) {
  if (schemes.empty()) return {};
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(fmt::format("the program file is unknown: {}", ec.message()));
  // Desktop entries are line based: a line break in the path would end the Exec line early.
  if (program.string().find_first_of("\r\n") != std::string::npos) {
    return tl::unexpected(std::string("the program file's path cannot be written in a desktop entry"));
  }
  std::string entry_name = identifier + ".desktop";
  auto entry_path = std::filesystem::path(g_get_user_data_dir()) / "applications" / entry_name;
  if (auto r = write_if_changed(entry_path, scheme_handler_entry(product_name, program.string(), schemes)); !r) return r;

  auto list_path = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
  GKeyFile* list = g_key_file_new();
  // The present list is loaded first so that other associations and the comments survive the
  // rewrite. When there is no list yet, the key file stays empty and the groups set below become
  // the new file.
  g_key_file_load_from_file(list, list_path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  for (const auto& s : schemes) {
    std::string type = "x-scheme-handler/" + s;
    g_key_file_set_string(list, "Default Applications", type.c_str(), entry_name.c_str());
    // This value is a list, hence the closing semicolon, while the default above names a single
    // entry.
    g_key_file_set_string(list, "Added Associations", type.c_str(), (entry_name + ";").c_str());
  }
  gsize size = 0;
  char* data = g_key_file_to_data(list, &size, nullptr);
  std::string text(data ? data : "", size);
  g_free(data);
  g_key_file_free(list);
  return write_if_changed(list_path, text);
}

// ---- opener --------------------------------------------------------------------------------

namespace {

class GtkOpener final : public OpenerService {
 public:
  explicit GtkOpener(std::weak_ptr<GtkApp> app) : app_(std::move(app)) {}
  ServiceResult open_url(const std::string& url, const std::optional<std::string>& with) override {
    if (with) return tl::unexpected(fmt::format("Not allowed to open url {} with {}", url, *with));
    auto app = app_.lock();
    if (!app) return tl::unexpected(std::string("the application has ended"));
    // The launch runs on the main thread; a caller on another thread blocks until it is done. The
    // URL is captured by value.
    return app->on_main<ServiceResult>([url]() -> ServiceResult {
      GError* error = nullptr;
      GAppLaunchContext* launch = g_app_launch_context_new();
      // The launched program must not inherit the variables named by `own_painting_variables`.
      // They are removed from the launch context alone, so our own environment stays as it is.
      for (const char* own : own_painting_variables()) g_app_launch_context_unsetenv(launch, own);
      bool opened = g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
      g_object_unref(launch);
      if (!opened) return tl::unexpected(fmt::format("Failed to open {}: {}", url, gerror_text(error, "no handler")));
      return {};
    });
  }
  ServiceResult open_sound_settings() override {
    auto command = choose_sound_settings_from_environment();
    if (!command) return tl::unexpected(command.error());
    // These pointers borrow the strings in `command`, which therefore has to live until the spawn
    // call returns. GLib finds the end of the array by the closing null.
    std::vector<gchar*> argv;
    for (const auto& arg : command->argv) argv.push_back(const_cast<gchar*>(arg.c_str()));
    argv.push_back(nullptr);
    // Without G_SPAWN_DO_NOT_REAP_CHILD the program is started through an intermediate child,
    // so it outlives us unwaited and never becomes our zombie. G_SPAWN_FILE_AND_ARGV_ZERO runs
    // the file found on PATH with argv[0] as its name.
    GError* error = nullptr;
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_FILE_AND_ARGV_ZERO | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
    // The first element is the file to run and the rest is its argument list: program /bin/x with
    // arguments x and y gives /bin/x, x, y, null.
    std::vector<gchar*> file_and_argv;
    file_and_argv.push_back(const_cast<gchar*>(command->program.c_str()));
    file_and_argv.insert(file_and_argv.end(), argv.begin(), argv.end());
    // A copy of our environment, edited for the child. `g_environ_unsetenv` consumes the list and
    // returns the one to use next, so its result has to be assigned back.
    gchar** env = g_get_environ();
    for (const char* own : own_painting_variables()) env = g_environ_unsetenv(env, own);
    bool started = g_spawn_async(nullptr, file_and_argv.data(), env, flags, nullptr, nullptr, nullptr, &error);
    g_strfreev(env);
    if (!started) {
      return tl::unexpected(fmt::format("Failed to open the sound settings: {}", gerror_text(error, "it did not start")));
    }
    return {};
  }

 private:
  std::weak_ptr<GtkApp> app_;
};

class GtkNotifications final : public NotificationService {
 public:
  explicit GtkNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  ServiceResult notify(const std::string& title, const std::string& body) override {
    // Held for the whole call, so two threads cannot both find libnotify uninitialised and start
    // it, and notifications are shown one after another.
    auto one_at_a_time = serial_.lock(kLog, "notify");
    // Initialisation waits for the first notification; if it fails, the next call tries again.
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      return tl::unexpected(std::string("the notification service could not be reached"));
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) return tl::unexpected(gerror_text(error, "the notification could not be shown"));
    return {};
  }

 private:
  RecoveringMutex<std::monostate> serial_{"notifications"};
  std::string app_name_;
};

// Both calls only pass a request to the application, and do nothing once it has gone. A restart is
// an exit with code 0 and the restart flag set.
class GtkProcess final : public ProcessService {
 public:
  explicit GtkProcess(std::weak_ptr<GtkApp> app) : app_(std::move(app)) {}
  void exit(int code) override {
    if (auto app = app_.lock()) app->request_exit(code, false);
  }
  void restart() override {
    if (auto app = app_.lock()) app->request_exit(0, true);
  }

 private:
  std::weak_ptr<GtkApp> app_;
};

// One JSON object file, read on first use, written whole (temporary file renamed into place).
class FileStore final : public KeyValueStore {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {
    files::remove_stale_temporaries(path_);
    (void)reload();
  }
  // Answers a copy, so the caller can keep the value while other threads change the store.
  std::optional<json::Json> get(const std::string& key) const override {
    auto values = values_.lock_quiet();
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    return *it;
  }
  // Changes memory only; the file keeps its old contents until `save`.
  void set(const std::string& key, json::Json value) override { (*values_.lock_quiet())[key] = std::move(value); }
  bool remove(const std::string& key) override { return values_.lock_quiet()->erase(key) > 0; }
  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    auto values = values_.lock_quiet();
    for (auto it = values->begin(); it != values->end(); ++it) out.push_back(it.key());
    return out;
  }
  ServiceResult save() override {
    // One save at a time, so that saves reach the disk in the order they were made. The
    // values are copied under their own lock.
    auto saving = saving_.lock(kLog, "save");
    // The guard is a temporary that lasts to the end of this statement: the dump sees one
    // consistent state, and `get` and `set` need not wait for the disk write that follows.
    std::string text = json::dump(*values_.lock_quiet());
    return files::write_file_replacing(path_, text);
  }
  // Replaces everything in memory, including changes not yet saved. A missing file gives an empty
  // store, an unreadable one gives an empty store and a warning, and the result is success in each
  // case.
  ServiceResult reload() override {
    json::Json values = json::Json::object();
    std::error_code ec;
    // Looks at the path itself without following a link, so a dangling link is read, fails and is
    // warned about instead of passing for a missing file.
    if (std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) {
      auto text = files::read_whole_file(path_);
      // A read error is put into the same type as a parse error, so one test below covers a failed
      // read, bad JSON and JSON that is not an object.
      auto parsed = text ? json::parse(*text) : tl::expected<json::Json, std::string>(tl::unexpect, text.error());
      if (parsed && parsed->is_object()) {
        values = std::move(*parsed);
      } else {
        DUZ_WARN(kLog, "store file {} is unreadable ({}); starting empty", path_.string(),
                 parsed ? std::string("not a JSON object") : parsed.error());
      }
    }
    *values_.lock_quiet() = std::move(values);
    return {};
  }

 private:
  std::filesystem::path path_;
  mutable RecoveringMutex<json::Json> values_{"store file", json::Json::object()};
  RecoveringMutex<std::monostate> saving_{"store file saves"};
};

// Hands out one shared store per file name, so all users of a name see the same values and share
// its save lock.
class FileStores final : public StoreFileService {
 public:
  explicit FileStores(std::string folder) : folder_(std::move(folder)) {}
  tl::expected<std::shared_ptr<KeyValueStore>, std::string> store(const std::string& file_name) override {
    std::filesystem::path relative(file_name);
    if (file_name.empty() || relative.is_absolute()) return tl::unexpected(fmt::format("invalid store file {}", file_name));
    // Any ".." part is refused, even in "a/../b", which would stay inside the folder; names in
    // subfolders such as "a/b" are allowed.
    for (const auto& part : relative) {
      if (part == "..") return tl::unexpected(fmt::format("invalid store file {}", file_name));
    }
    // Held while a new store is built and its file read, so two first callers for one name get the
    // same object.
    auto stores = stores_.lock(kLog, "store");
    auto& slot = (*stores)[file_name];
    if (!slot) slot = std::make_shared<FileStore>(std::filesystem::path(folder_) / relative);
    return slot;
  }

 private:
  std::string folder_;
  RecoveringMutex<std::map<std::string, std::shared_ptr<KeyValueStore>>> stores_{"store files"};
};

}  // namespace

// The service classes are private to this source, so callers obtain them through these functions
// and see only the interfaces.
std::shared_ptr<OpenerService> make_opener(std::weak_ptr<GtkApp> app) { return std::make_shared<GtkOpener>(std::move(app)); }
std::shared_ptr<NotificationService> make_notifications(std::string app_name) {
  return std::make_shared<GtkNotifications>(std::move(app_name));
}
std::shared_ptr<ProcessService> make_process(std::weak_ptr<GtkApp> app) { return std::make_shared<GtkProcess>(std::move(app)); }
std::shared_ptr<StoreFileService> make_store_files(std::string folder) {
  return std::make_shared<FileStores>(std::move(folder));
}

}  // namespace duz::framework::gtk
