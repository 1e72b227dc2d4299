#pragma once
// A desktop's tray host on the session bus, for tests: it owns org.kde.StatusNotifierWatcher
// (so indicators register with it instead of falling back to an XEmbed icon), and reads and
// drives the registered item's menu as a panel does, over com.canonical.dbusmenu.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace duz::desktop::fakes {

// One menu entry as the panel sees it.
struct HostMenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool check = false;    // a check item
  bool checked = false;
  bool submenu = false;
  std::vector<HostMenuEntry> children;
};

class FakeTrayHost {
 public:
  // Owns the watcher's name on the session bus ($DBUS_SESSION_BUS_ADDRESS).
  static tl::expected<std::unique_ptr<FakeTrayHost>, std::string> start();
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  // Waits (real time) until an item registered.
  bool wait_item(int limit_ms = 20000);
  // A property of the registered item (org.kde.StatusNotifierItem) as text ("Id", "Title", ...).
  tl::expected<std::string, std::string> item_property(const std::string& name);
  // The whole menu.
  tl::expected<std::vector<HostMenuEntry>, std::string> menu();
  // A click on the entry `id`, and the panel opening the submenu `id`.
  tl::expected<void, std::string> click(int id);
  tl::expected<void, std::string> about_to_show(int id);

  struct Impl;

 private:
  FakeTrayHost() = default;
  std::unique_ptr<Impl> impl_;
};

// The entry labelled `label` at any depth.
const HostMenuEntry* find_entry(const std::vector<HostMenuEntry>& menu, const std::string& label);

}  // namespace duz::desktop::fakes
