#include "framework/gtk/gtk_tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "framework/gtk/gtk_app.hpp"
#include "util/log.hpp"

namespace duz::framework::gtk {

namespace {

constexpr std::string_view kLog = "duz_framework::gtk";

// The indicator is drawn by the desktop's tray host from a file: the icon is written as a PNG
// into the user's runtime folder, which only the user can read and which is gone at log-out.
tl::expected<std::string, std::string> write_icon_file(const std::string& identifier, const IconImage& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return tl::unexpected(std::string("the tray icon image is empty or malformed"));
  }
  std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return tl::unexpected(fmt::format("cannot create {}", folder.string()));
  }
  std::string path = (folder / "tray-icon.png").string();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return tl::unexpected(fmt::format("cannot write the tray icon {}: {}", path, text));
  }
  return path;
}

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

bool cancelled(GError* error) {
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
  g_error_free(error);
  return true;
}

constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// The indicator library asks for the session bus and watches the tray host's name at the same
// time. When the host's owner is reported before the bus arrives, the library tries to reach
// the host with no connection, and its icon is exported but never registered: it waits for
// the host to leave and come back. So once the host is there and the library has had this
// long to register by itself, the icon is registered with the host from here. A second
// registration of the same item is harmless to a host; a missed one leaves no icon.
constexpr guint kOwnRegistrationGraceMs = 2000;
// While the icon is not yet exported, it is looked for this often, for about a minute.
constexpr guint kExportPollMs = 250;
constexpr int kExportPolls = 240;

// Where the indicator library exports its item: the id with every character other than an
// ASCII letter or digit made '_'.
std::string item_path_of(const std::string& id) {
  std::string clean = id;
  for (char& c : clean) {
    if (!g_ascii_isalnum(c)) c = '_';
  }
  return "/org/ayatana/NotificationItem/" + clean;
}

}  // namespace

struct GtkTray::Native {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  struct Item {
    GtkTray* tray;
    GtkWidget* widget;
    gulong handler;
    std::string id;
  };
  // Owned by the menus; the ids point back at the handlers' data.
  std::map<std::string, std::unique_ptr<Item>> items;
  std::map<std::string, GtkWidget*> submenus;  // by label
  std::function<void(const std::string&)> on_menu;
  std::function<void(TrayPointerEvent)> on_pointer;

  // The indicator is made once the session bus is connected (see kOwnRegistrationGraceMs).
  std::string id;
  std::string icon_path;
  std::string tooltip;
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint host_watch = 0;
  bool host_present = false;
  bool registered_here = false;
  guint check_timer = 0;
  int export_polls = 0;

  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native() {
    g_cancellable_cancel(cancel);
    if (check_timer) g_source_remove(check_timer);
    if (host_watch) g_bus_unwatch_name(host_watch);
    if (bus) g_object_unref(bus);
    g_object_unref(cancel);
  }

  void show_indicator() {
    indicator = app_indicator_new(id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, tooltip.c_str());
    app_indicator_set_icon_full(indicator, icon_path.c_str(), tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    DUZ_DEBUG(kLog, "tray indicator `{}` created with the icon {}", id, icon_path);
  }

  // The library's own view: it holds a live connection to the host.
  bool indicator_connected() const {
    gboolean connected = FALSE;
    g_object_get(indicator, "connected", &connected, nullptr);
    return connected;
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (!connection) {
      if (cancelled(error)) return;
      DUZ_ERROR(kLog, "no tray icon: the session bus is not reachable: {}", take_error(error));
      return;
    }
    auto* n = static_cast<Native*>(data);
    n->bus = connection;
    n->show_indicator();
    n->host_watch = g_bus_watch_name_on_connection(n->bus, kHostName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_host_appeared,
                                                   &on_host_vanished, n, nullptr);
  }

  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* n = static_cast<Native*>(data);
    n->host_present = true;
    n->registered_here = false;
    n->export_polls = 0;
    n->check_later(kOwnRegistrationGraceMs);
  }

  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* n = static_cast<Native*>(data);
    n->host_present = false;
    if (n->check_timer) g_source_remove(n->check_timer);
    n->check_timer = 0;
  }

  void check_later(guint ms) {
    if (check_timer) return;
    check_timer = g_timeout_add(ms, &on_check, this);
  }

  static gboolean on_check(gpointer data) {
    auto* n = static_cast<Native*>(data);
    n->check_timer = 0;
    if (!n->host_present || n->registered_here || n->indicator_connected()) return G_SOURCE_REMOVE;
    // The icon must be on the bus before the host is told of it, or the host finds nothing.
    g_dbus_connection_call(n->bus, g_dbus_connection_get_unique_name(n->bus), item_path_of(n->id).c_str(),
                           "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, "Id"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, n->cancel, &on_exported, n);
    return G_SOURCE_REMOVE;
  }

  static void on_exported(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply && cancelled(error)) return;
    auto* n = static_cast<Native*>(data);
    if (!reply) {
      std::string text = take_error(error);
      if (++n->export_polls < kExportPolls) {
        n->check_later(kExportPollMs);
      } else {
        DUZ_ERROR(kLog, "no tray icon: the indicator never appeared on the session bus: {}", text);
      }
      return;
    }
    g_variant_unref(reply);
    if (!n->host_present || n->indicator_connected()) return;
    DUZ_WARN(kLog, "the tray indicator missed the tray host; registering the icon with the host directly");
    g_dbus_connection_call(n->bus, kHostName, kHostPath, kHostName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item_path_of(n->id).c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           n->cancel, &on_registered, n);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      if (cancelled(error)) return;
      DUZ_ERROR(kLog, "no tray icon: the tray host refused it: {}", take_error(error));
      return;
    }
    g_variant_unref(reply);
    static_cast<Native*>(data)->registered_here = true;
    DUZ_INFO(kLog, "tray icon registered with the tray host");
  }
};

GtkTray::GtkTray(std::weak_ptr<GtkApp> app) : app_(std::move(app)), native_(std::make_unique<Native>()) {}

GtkTray::~GtkTray() = default;

template <typename Fn>
ServiceResult GtkTray::on_main(Fn fn) {
  auto app = app_.lock();
  if (!app) return tl::unexpected(std::string("the application is gone"));
  return app->on_main<ServiceResult>(std::function<ServiceResult()>(std::move(fn)));
}

GtkWidget* GtkTray::build_entry(const TrayMenuEntry& entry) {
  Native& n = *native_;
  if (entry.kind == TrayMenuEntry::Kind::Submenu) {
    GtkWidget* parent = gtk_menu_item_new_with_label(entry.label.c_str());
    GtkWidget* submenu = gtk_menu_new();
    for (const auto& inner : entry.entries) {
      GtkWidget* child = build_entry(inner);
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), child);
      gtk_widget_show(child);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(parent), submenu);
    n.submenus[entry.label] = submenu;
    // The indicator protocol does not tell when the pointer reaches the icon; the desktop
    // opening a submenu (which activates its parent item) is the nearest sign of it.
    g_signal_connect(parent, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       auto* tray = static_cast<GtkTray*>(self);
                       if (tray->native_->on_pointer) tray->native_->on_pointer(TrayPointerEvent::Enter);
                     }),
                     this);
    gtk_widget_set_sensitive(parent, entry.enabled);
    return parent;
  }
  GtkWidget* widget = entry.kind == TrayMenuEntry::Kind::Check ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                                                               : gtk_menu_item_new_with_label(entry.label.c_str());
  if (entry.kind == TrayMenuEntry::Kind::Check) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
  }
  gtk_widget_set_sensitive(widget, entry.enabled);
  auto item = std::make_unique<Native::Item>(Native::Item{this, widget, 0, entry.id});
  item->handler = g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                     auto* it = static_cast<Native::Item*>(data);
                                     if (it->tray->native_->on_menu) it->tray->native_->on_menu(it->id);
                                   }),
                                   item.get());
  n.items[entry.id] = std::move(item);
  return widget;
}

ServiceResult GtkTray::create(TraySpec spec) {
  return on_main([this, spec = std::move(spec)]() mutable -> ServiceResult {
    Native& n = *native_;
    if (n.menu) return tl::unexpected(std::string("the tray icon already exists"));
    if (!spec.icon) return tl::unexpected(std::string("the tray has no icon"));
    auto icon_path = write_icon_file(spec.id, *spec.icon);
    if (!icon_path) return tl::unexpected(icon_path.error());
    n.on_menu = std::move(spec.on_menu);
    n.on_pointer = std::move(spec.on_pointer);
    n.menu = gtk_menu_new();
    for (const auto& entry : spec.menu) {
      GtkWidget* widget = build_entry(entry);
      gtk_menu_shell_append(GTK_MENU_SHELL(n.menu), widget);
      gtk_widget_show(widget);
    }
    n.id = spec.id;
    n.icon_path = *icon_path;
    n.tooltip = spec.tooltip;
    // Connected here first, so that the library's own request finds the bus settled.
    g_bus_get(G_BUS_TYPE_SESSION, n.cancel, &Native::on_bus, &n);
    return {};
  });
}

ServiceResult GtkTray::set_checked(const std::string& id, bool checked) {
  return on_main([this, id, checked]() -> ServiceResult {
    auto it = native_->items.find(id);
    if (it == native_->items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second->widget)) {
      return tl::unexpected(fmt::format("no check item `{}`", id));
    }
    // Setting the mark emits "activate", which would read as the user's click.
    auto& item = *it->second;
    g_signal_handler_block(item.widget, item.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), checked);
    g_signal_handler_unblock(item.widget, item.handler);
    return {};
  });
}

ServiceResult GtkTray::replace_submenu(const std::string& label, std::vector<TrayMenuEntry> entries) {
  return on_main([this, label, entries = std::move(entries)]() -> ServiceResult {
    Native& n = *native_;
    auto it = n.submenus.find(label);
    if (it == n.submenus.end()) return tl::unexpected(fmt::format("no submenu `{}`", label));
    GtkWidget* submenu = it->second;
    GList* children = gtk_container_get_children(GTK_CONTAINER(submenu));
    for (GList* c = children; c; c = c->next) {
      auto* widget = static_cast<GtkWidget*>(c->data);
      for (auto item = n.items.begin(); item != n.items.end();) {
        item = item->second->widget == widget ? n.items.erase(item) : std::next(item);
      }
      gtk_container_remove(GTK_CONTAINER(submenu), widget);
    }
    g_list_free(children);
    for (const auto& entry : entries) {
      GtkWidget* widget = build_entry(entry);
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
      gtk_widget_show(widget);
    }
    return {};
  });
}

}  // namespace duz::framework::gtk
