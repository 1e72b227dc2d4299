#pragma once
// The framework services the program registers at start-up, each a small interface that a
// host implements (the headless host records every request so that tests can see it). A
// service that was not registered on the builder is absent: its pointer in `Services` is
// null. Every operation answers success or the service's error text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace duz::framework {

struct IconImage;

using ServiceResult = tl::expected<void, std::string>;

// What a second start of the program hands to the running one.
struct SecondInstance {
  std::vector<std::string> argv;
  std::string cwd;
};
class Application;
// Runs in the first process, on the event loop, with the running application.
using SecondInstanceCallback = std::function<void(const std::shared_ptr<Application>&, const SecondInstance&)>;

// Single instance: the first start owns the instance; a later start hands over its
// arguments (the callback runs in the first process, on the event loop) and ends.
class SingleInstanceService {
 public:
  virtual ~SingleInstanceService() = default;
};

// Opening URLs and paths with the system's default handler.
class OpenerService {
 public:
  virtual ~OpenerService() = default;
  // `with` names an application to open it with; none means the default handler.
  virtual ServiceResult open_url(const std::string& url, const std::optional<std::string>& with) = 0;
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

// Global shortcuts by chord text ("Ctrl+Shift+K").
class GlobalShortcutService {
 public:
  virtual ~GlobalShortcutService() = default;
  virtual ServiceResult register_shortcut(const std::string& chord, ShortcutHandler handler) = 0;
  virtual ServiceResult unregister_all() = 0;
  virtual bool is_registered(const std::string& chord) const = 0;
};

// One key-value store file: a JSON object in a file of the application folder.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<json::Json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, json::Json value) = 0;
  virtual bool remove(const std::string& key) = 0;
  virtual std::vector<std::string> keys() const = 0;
  // Writes the file (atomically: a temporary file renamed into place).
  virtual ServiceResult save() = 0;
  // Reads the file again, dropping unsaved changes.
  virtual ServiceResult reload() = 0;
};

class StoreFileService {
 public:
  virtual ~StoreFileService() = default;
  // The store of a file name relative to the application folder ("config.json"), read from
  // disk on first use; the same object for the same name.
  virtual tl::expected<std::shared_ptr<KeyValueStore>, std::string> store(const std::string& file_name) = 0;
};

// Start at login.
class AutostartService {
 public:
  virtual ~AutostartService() = default;
  virtual ServiceResult enable() = 0;
  virtual ServiceResult disable() = 0;
  virtual tl::expected<bool, std::string> is_enabled() const = 0;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual ServiceResult notify(const std::string& title, const std::string& body) = 0;
};

// Deep links of the schemes the application context registers.
class DeepLinkService {
 public:
  virtual ~DeepLinkService() = default;
  // The links the program was started with (or last handed over), if any.
  virtual std::optional<std::vector<std::string>> current() const = 0;
  virtual void on_open_url(std::function<void(const std::vector<std::string>&)> handler) = 0;
};

// Process control: ending or restarting the program.
class ProcessService {
 public:
  virtual ~ProcessService() = default;
  // Ends the event loop: the exit run event is delivered, then the process ends with `code`.
  virtual void exit(int code) = 0;
  // Ends the event loop like exit, then starts the program file (the path it had at start)
  // again with the same arguments.
  virtual void restart() = 0;
};

// The updater settings of the application context (the stable feed and its public key); the
// updater itself is the account subsystem's (src/account), on libcurl and libsodium.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;
  std::optional<std::uint64_t> timeout_ms;
};

// One entry of the tray menu: a plain item, a check item or a submenu of entries. Items carry
// the id their click reports; a submenu is addressed by its label.
struct TrayMenuEntry {
  enum class Kind { Item, Check, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<TrayMenuEntry> entries;  // Submenu
};

// What the pointer did on the tray icon. Hosts that cannot see the pointer report Enter when
// the desktop opens one of the menu's submenus.
enum class TrayPointerEvent { Click, DoubleClick, Enter, Move, Leave };

struct TraySpec {
  std::string id;       // the application identifier
  std::string tooltip;  // shown where the desktop shows one (the indicator's title here)
  std::shared_ptr<const IconImage> icon;
  std::vector<TrayMenuEntry> menu;
  // Run on the event loop. A clicked check item has already flipped its own mark.
  std::function<void(const std::string& id)> on_menu;
  std::function<void(TrayPointerEvent)> on_pointer;
};

// The notification-area icon and its menu; every operation runs on the event loop's thread.
// Without a tray host on the desktop nothing shows, and nothing fails.
class TrayService {
 public:
  virtual ~TrayService() = default;
  // Builds the icon and its menu, once.
  virtual ServiceResult create(TraySpec spec) = 0;
  // Sets a check item's mark without reporting a click.
  virtual ServiceResult set_checked(const std::string& id, bool checked) = 0;
  // Empties the submenu `label` and fills it with `entries`, in order.
  virtual ServiceResult replace_submenu(const std::string& label, std::vector<TrayMenuEntry> entries) = 0;
};

// The services of one application; null where not registered.
struct Services {
  std::shared_ptr<SingleInstanceService> single_instance;
  std::shared_ptr<OpenerService> opener;
  std::shared_ptr<GlobalShortcutService> global_shortcuts;
  std::shared_ptr<StoreFileService> store_files;
  std::shared_ptr<AutostartService> autostart;
  std::shared_ptr<NotificationService> notifications;
  std::shared_ptr<DeepLinkService> deep_links;
  std::shared_ptr<ProcessService> process;
  // Part of every host that has one, without a registration.
  std::shared_ptr<TrayService> tray;
};

// The error text of an operation on a service that was not registered.
std::string service_not_registered(std::string_view service);

}  // namespace duz::framework
