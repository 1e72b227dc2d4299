#pragma once
// The application context: the one record with which the core starts the window framework.
// Built once at start-up from values fixed when the program is built, handed over by value,
// never changed afterwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "context/asset_table.hpp"
#include "context/permissions.hpp"
#include "context/window_icon.hpp"
#include "util/json.hpp"

namespace duz::context {

inline constexpr std::string_view kContextTarget = "vozozivorize_dod::context";
inline constexpr std::string_view kProductName = "DuzivurOveri";
inline constexpr std::string_view kVersionText = "0.1.5-alpha";
inline constexpr std::string_view kDeepLinkScheme = "velmora-voice";
inline constexpr std::string_view kDevServerUrl = "http://localhost:43127/";
inline constexpr std::string_view kIconLoadFailure =
    "failed to load the default window icon from the application icon resource: ";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, "" when none
  std::string build;  // build metadata, "" when none
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with the usual rules (no leading zeros, no empty identifier).
tl::expected<SemVer, std::string> parse_semver(std::string_view text);
// Precedence: -1, 0, 1 (build metadata ignored, a pre-release sorts before its release).
int compare_semver(const SemVer& a, const SemVer& b);

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view library_name;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// A window declared up front. Values not set here are the framework's defaults.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // page of the embedded pages
  std::optional<double> x, y;
  double width = 800, height = 600;
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create = true;
  bool drag_drop_enabled = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focusable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  std::optional<Rgba> background_color;
  std::optional<bool> devtools;
  std::optional<bool> background_throttling;
};

struct ContextConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string security_policy;                     // production
  std::optional<std::string> dev_security_policy;  // development builds only
  bool global_api_object = false;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::string pattern = "plain";
  std::optional<std::string> dev_url;  // development builds only
  std::string frontend_dist = "../dist";
  std::vector<std::string> bundle_icons;
  std::string minimum_system_version;
  json::Json services;  // "deep-link", then "updater"
};

struct AppContext {
  ContextConfig config;
  PackageIdentity package;
  std::optional<std::vector<std::uint8_t>> app_icon;  // none
  std::optional<WindowIcon> default_window_icon;
  std::optional<WindowIcon> tray_icon;  // none: the core builds the tray from the window icon
  PermissionTable permissions;
  std::unique_ptr<AssetSource> assets;
};

// What building the context reads besides its literals; the program passes its own icon group.
struct ContextInputs {
  const EmbeddedAssetTable* icon_group = nullptr;  // nullptr: the program's own
  int large_icon_size = kLargeIconSize;
};

// Builds the context around the page table the core handed in. A missing or damaged icon is
// logged at warning level and leaves the context without a window icon. The only error is a
// fixed text of the build that does not parse (a broken build): the core reports it as the
// context's fatal failure.
tl::expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets);
tl::expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets, const ContextInputs& inputs);

// The declared pill window and the service settings, as built into the context.
WindowConfig main_window_config();
json::Json service_settings();
std::string updater_feed_url();

}  // namespace duz::context
