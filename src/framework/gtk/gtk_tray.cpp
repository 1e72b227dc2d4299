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
    if (n.indicator) return tl::unexpected(std::string("the tray icon already exists"));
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
    n.indicator = app_indicator_new(spec.id.c_str(), icon_path->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(n.indicator, spec.tooltip.c_str());
    app_indicator_set_icon_full(n.indicator, icon_path->c_str(), spec.tooltip.c_str());
    app_indicator_set_menu(n.indicator, GTK_MENU(n.menu));
    app_indicator_set_status(n.indicator, APP_INDICATOR_STATUS_ACTIVE);
    DUZ_DEBUG(kLog, "tray indicator `{}` created with the icon {}", spec.id, *icon_path);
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
