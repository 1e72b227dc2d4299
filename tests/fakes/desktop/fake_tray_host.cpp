/*
 * Stands in for the desktop's tray on the session bus: it owns the watcher name, notes which item
 * registers, and then reads and clicks that item's menu as a host would. Incoming calls are
 * handled on a thread with its own GLib main loop, while the outgoing ones block the caller. The
 * two sides meet in Impl, where a mutex guards the registered item and the name's state, and a
 * condition variable announces changes. A test calls start(), then wait_item(), and only then the
 * methods that talk to the item.
 */
#include "fake_tray_host.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace duz::desktop::fakes {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// GDBus checks incoming calls against this description, so on_call sees only the methods declared
// here, with one string argument each.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes over the error and frees it; the caller must not use it afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// Turns one menu node, an id with its properties and children, into an entry, and recurses for the
// children. A property that is absent or of another type leaves the entry's default.
HostMenuEntry parse_entry(GVariant* layout) {
  HostMenuEntry e;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats give new references to both containers, released at the end. The "&s" lookups
  // below only borrow from props, so their text is copied before that.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  e.id = id;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
  const gchar* toggle = nullptr;
  if (g_variant_lookup(props, "toggle-type", "&s", &toggle)) e.check = std::string(toggle) == "checkmark";
  gint32 state = 0;
  // Only 1 counts as checked; 0 and any other state do not.
  if (g_variant_lookup(props, "toggle-state", "i", &state)) e.checked = state == 1;
  const gchar* display = nullptr;
  if (g_variant_lookup(props, "children-display", "&s", &display)) e.submenu = std::string(display) == "submenu";
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  // Each child comes boxed in a variant, so both the box and its content have to be released.
  while ((child = g_variant_iter_next_value(&it))) {
    GVariant* inner = g_variant_get_variant(child);
    e.children.push_back(parse_entry(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

}  // namespace

// The mutex covers the two name flags and the item's two strings. The other members are set up by
// start() and released by the destructor after the loop thread has ended.
struct FakeTrayHost::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object = 0;
  guint owner = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  bool name_owned = false;
  bool name_lost = false;
  std::string item_bus;   // the registering client's unique name
  std::string item_path;  // its item's object path

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard lock(self->mutex);
      // Either an object path on the sender's connection or a bus name of its own.
      if (service[0] == '/') {
        self->item_bus = sender;
        self->item_path = service;
      } else {
        // A later registration replaces the earlier one, so the host knows one item at a time.
        self->item_bus = service;
        self->item_path = "/StatusNotifierItem";
      }
      self->changed.notify_all();
    }
    // The reply goes out after the item is stored, so a client that has its answer is already
    // visible to wait_item().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // Bus name and path are joined without a separator, as in ":1.42/StatusNotifierItem". Before a
    // registration the list is empty.
    if (!self->item_bus.empty()) g_variant_builder_add(&items, "s", (self->item_bus + self->item_path).c_str());
    return g_variant_builder_end(&items);
  }

  // Blocks for up to 5 s. A floating args is consumed, and the caller must unref the reply it
  // gets. A null reply_type accepts a reply of any type.
  tl::expected<GVariant*, std::string> call(const std::string& dest, const std::string& path, const char* iface,
                                            const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return tl::unexpected(take_error(error));
    return reply;
  }

  std::pair<std::string, std::string> item() {
    // Both strings are copied under one lock, so a registration in between cannot mix the name of
    // one item with the path of another.
    std::lock_guard lock(mutex);
    return {item_bus, item_path};
  }
};

tl::expected<std::unique_ptr<FakeTrayHost>, std::string> FakeTrayHost::start() {
  std::unique_ptr<FakeTrayHost> host(new FakeTrayHost());
  host->impl_ = std::make_unique<Impl>();
  Impl& m = *host->impl_;
  GError* error = nullptr;
  m.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // An early return destroys the half-built host, which is why the destructor checks each member
  // before releasing it.
  if (!m.bus) return tl::unexpected(take_error(error));
  m.node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (!m.node) return tl::unexpected(take_error(error));
  m.context = g_main_context_new();
  m.loop = g_main_loop_new(m.context, FALSE);
  std::promise<std::string> ready;
  auto ready_future = ready.get_future();
  // Capturing m by reference works because Impl is on the heap and stays put when the host is
  // moved. ready is a local, and start() waits on its future before leaving.
  m.thread = std::thread([&m, &ready] {
    // GDBus delivers calls and name callbacks to the context that is the thread's default at
    // registration, so this must come before both registrations.
    g_main_context_push_thread_default(m.context);
    static const GDBusInterfaceVTable vtable{&Impl::on_call, &Impl::on_property, nullptr, {}};
    GError* err = nullptr;
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the object behind it.
    m.object = g_dbus_connection_register_object(m.bus, kWatcherPath, m.node->interfaces[0], &vtable, &m, nullptr, &err);
    if (!m.object) {
      ready.set_value(take_error(err));
      g_main_context_pop_thread_default(m.context);
      return;
    }
    m.owner = g_bus_own_name_on_connection(
        m.bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          std::lock_guard lock(self->mutex);
          self->name_owned = true;
          self->changed.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          std::lock_guard lock(self->mutex);
          self->name_lost = true;
          self->changed.notify_all();
        },
        &m, nullptr);
    ready.set_value("");
    g_main_loop_run(m.loop);
    g_main_context_pop_thread_default(m.context);
  });
  if (auto failed = ready_future.get(); !failed.empty()) return tl::unexpected(failed);
  // Declared after host, so on failure it is unlocked before the host's destructor joins a thread
  // whose callbacks need this mutex.
  std::unique_lock lock(m.mutex);
  // If another program holds the name, GLib reports it as lost, which ends the wait without using
  // up the 5 s.
  if (!m.changed.wait_for(lock, std::chrono::seconds(5), [&] { return m.name_owned || m.name_lost; }) || !m.name_owned) {
    return tl::unexpected(std::string("could not own ") + kWatcherName);
  }
  return host;
}

FakeTrayHost::~FakeTrayHost() {
  if (!impl_) return;
  Impl& m = *impl_;
  if (m.loop) {
    // Handing the quit to the context makes it run in the loop's thread while that thread is
    // iterating.
    g_main_context_invoke(m.context, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, m.loop);
  }
  // The thread uses the loop, the context and the bus, so it is joined before any of them is
  // released.
  if (m.thread.joinable()) m.thread.join();
  if (m.owner) g_bus_unown_name(m.owner);
  if (m.object) g_dbus_connection_unregister_object(m.bus, m.object);
  if (m.node) g_dbus_node_info_unref(m.node);
  if (m.loop) g_main_loop_unref(m.loop);
  if (m.context) g_main_context_unref(m.context);
  if (m.bus) g_object_unref(m.bus);
}

bool FakeTrayHost::wait_item(int limit_ms) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return !impl_->item_bus.empty(); });
}

tl::expected<std::string, std::string> FakeTrayHost::item_property(const std::string& name) {
  auto [dest, path] = impl_->item();
  auto reply = impl_->call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return tl::unexpected(reply.error());
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  std::string text;
  // Strings and object paths come back bare, so that "Menu" can serve directly as a path. Other
  // types are printed in GVariant text form, a boolean as "true".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  } else {
    gchar* printed = g_variant_print(value, FALSE);
    text = printed;
    g_free(printed);
  }
  g_variant_unref(value);
  g_variant_unref(*reply);
  return text;
}

tl::expected<std::vector<HostMenuEntry>, std::string> FakeTrayHost::menu() {
  // The path is asked for on each call, so it follows the item registered at that moment.
  auto menu_path = item_property("Menu");
  if (!menu_path) return tl::unexpected(menu_path.error());
  auto [dest, path] = impl_->item();
  const gchar* none[] = {nullptr};
  // Parent 0 is the root, depth -1 means the full tree, and an empty name list asks for all
  // properties.
  auto reply = impl_->call(dest, *menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (!reply) return tl::unexpected(reply.error());
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(*reply, "(u@(ia{sv}av))", &revision, &layout);
  HostMenuEntry root = parse_entry(layout);
  g_variant_unref(layout);
  g_variant_unref(*reply);
  // The root is only a container, so its children are returned as the top level.
  return root.children;
}

tl::expected<void, std::string> FakeTrayHost::click(int id) {
  auto menu_path = item_property("Menu");
  if (!menu_path) return tl::unexpected(menu_path.error());
  auto [dest, path] = impl_->item();
  auto reply = impl_->call(dest, *menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  // Success means the item answered the event; what the click sets off may still be under way.
  if (!reply) return tl::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

tl::expected<void, std::string> FakeTrayHost::about_to_show(int id) {
  auto menu_path = item_property("Menu");
  if (!menu_path) return tl::unexpected(menu_path.error());
  auto [dest, path] = impl_->item();
  auto reply = impl_->call(dest, *menu_path, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", id), "(b)");
  if (!reply) return tl::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

// Searches depth first, so an entry's submenu comes before its next sibling and the first of
// several equal labels wins. The pointer leads into the given menu and is valid only while that
// vector lives unchanged.
const HostMenuEntry* find_entry(const std::vector<HostMenuEntry>& menu, const std::string& label) {
  for (const auto& e : menu) {
    if (e.label == label) return &e;
    if (auto* inner = find_entry(e.children, label)) return inner;
  }
  return nullptr;
}

}  // namespace duz::desktop::fakes
