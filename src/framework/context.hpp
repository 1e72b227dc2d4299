#pragma once
// What the framework takes from the generated application context: the identifier that
// names the application folder, the windows declared for creation at start (created by the
// host when the application is built), the product name and version, the default window
// icon, the deep-link schemes and the updater settings; and for a host that shows real pages,
// how a page request is answered and whether a page may make a framework call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "framework/services.hpp"
#include "framework/window.hpp"
#include "util/json.hpp"

namespace duz::framework {

// An icon as 8-bit RGBA pixels, top row first.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// One answered page request.
struct PageResponse {
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> security_policy;  // the policy header of an HTML page
};

// Answers the path part of a page request's address ("/", "/assets/x.js"); the error is the
// reason nothing could be served.
using PageServer = std::function<tl::expected<PageResponse, std::string>(std::string_view url_path)>;

// Whether the page of `window_label` may call the framework command `command` (its whole
// "plugin:<area>|<name>" text) with `args`; `local` tells whether the page is one of the
// program's own. The error is the refusal text the page receives.
using FrameworkCallCheck = std::function<ServiceResult(std::string_view window_label, std::string_view command,
                                                       const json::Json& args, bool local)>;

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowDescription> windows;  // created at build, in this order
  std::optional<IconImage> default_window_icon;
  std::vector<std::string> deep_link_schemes;
  std::string content_security_policy;
  UpdaterSettings updater;
  // Null in contexts without pages (tests of the headless host): a host then serves nothing
  // and refuses every framework call.
  PageServer serve_page;
  FrameworkCallCheck check_framework_call;
};

}  // namespace duz::framework
