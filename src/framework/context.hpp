#pragma once
// What the framework takes from the generated application context: the identifier that
// names the application folder, the windows declared for creation at start (created by the
// host when the application is built), the product name and version, the default window
// icon, the deep-link schemes and the updater settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/services.hpp"
#include "framework/window.hpp"

namespace duz::framework {

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowDescription> windows;  // created at build, in this order
  std::optional<std::vector<std::uint8_t>> default_window_icon;
  std::vector<std::string> deep_link_schemes;
  std::string content_security_policy;
  UpdaterSettings updater;
};

}  // namespace duz::framework
