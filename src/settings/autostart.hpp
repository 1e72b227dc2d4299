#pragma once
// Start at login. The settings ask a small service three things (is the program registered,
// register it, unregister it); on this desktop the registration is the user's XDG autostart
// entry, "$XDG_CONFIG_HOME/autostart/<identifier>.desktop".
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace duz::settings {

class AutostartService {
 public:
  virtual ~AutostartService() = default;
  virtual tl::expected<bool, std::string> is_enabled() = 0;
  virtual tl::expected<void, std::string> enable() = 0;
  virtual tl::expected<void, std::string> disable() = 0;
};

// The XDG autostart entry `entry_file` that starts `program`. An entry that is missing, or that
// the user switched off ("Hidden=true", "X-GNOME-Autostart-enabled=false"), counts as not
// registered; enabling writes the whole entry afresh.
class XdgAutostart final : public AutostartService {
 public:
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path program);
  tl::expected<bool, std::string> is_enabled() override;
  tl::expected<void, std::string> enable() override;
  tl::expected<void, std::string> disable() override;

  // The entry's text for `program` (the Exec line quoted as desktop entries require), or an
  // error for a path that an Exec line cannot carry (a line break or a control character).
  static tl::expected<std::string, std::string> entry_text(const std::filesystem::path& program);

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path program_;
};

// The entry file of this program for this user: config_home()/autostart/<identifier>.desktop.
tl::expected<std::filesystem::path, std::string> autostart_entry_file();

// The registration of the running program file under its entry file.
tl::expected<std::shared_ptr<AutostartService>, std::string> default_autostart();

// Makes the registration match `wanted`: asks first, then enables or disables only when they
// differ. Errors are the service's texts, unchanged.
tl::expected<void, std::string> sync_autostart(AutostartService& service, bool wanted);

}  // namespace duz::settings
