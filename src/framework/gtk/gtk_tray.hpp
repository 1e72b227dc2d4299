#pragma once
// The GTK host's tray (internal to src/framework/gtk): an Ayatana application indicator with
// a GtkMenu. The indicator has no tooltip and reports no pointer events: its title carries the
// tooltip text, and a submenu being opened stands for the pointer reaching the icon. Without a
// tray host on the desktop nothing shows.
#include <memory>

#include <gtk/gtk.h>

#include "framework/services.hpp"

namespace duz::framework::gtk {

class GtkApp;

class GtkTray final : public TrayService {
 public:
  explicit GtkTray(std::weak_ptr<GtkApp> app);
  ~GtkTray() override;
  ServiceResult create(TraySpec spec) override;
  ServiceResult set_checked(const std::string& id, bool checked) override;
  ServiceResult replace_submenu(const std::string& label, std::vector<TrayMenuEntry> entries) override;

 private:
  struct Native;
  template <typename Fn>
  ServiceResult on_main(Fn fn);
  GtkWidget* build_entry(const TrayMenuEntry& entry);
  std::weak_ptr<GtkApp> app_;
  std::unique_ptr<Native> native_;
};

}  // namespace duz::framework::gtk
