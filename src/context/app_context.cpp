/*
 * Assembles the application's startup context from build constants, embedded assets and a parsed
 * package version. build_app_context fills the configuration, using main_window_config and
 * service_settings, then adds the asset source, the window icon, the package data and the
 * permission table. An icon that fails to load only logs a warning, while a version that does not
 * parse fails the whole build. The semantic version parser and comparison also work on their own
 * and touch no shared state.
 */
#include "context/app_context.hpp"

#include <charconv>

#include "context/build_settings.hpp"
#include "context/security_policy.hpp"
#include "util/log.hpp"

namespace duz::context {

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  // Empty text is refused here; an empty part inside, as in "a..b" or "a.", is caught in the loop.
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    // "rc.01" is refused, while "0" and "01a" pass: a lone zero has no leading zero and a part
    // with a letter is not numeric.
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

tl::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Reaching the end of the part matters because from_chars stops quietly at the first non-digit,
  // so "3x" would otherwise read as 3. A value beyond 64 bits fails through the error code.
  if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
    return tl::unexpected("invalid version number in \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

tl::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The plus sign is split off first because build metadata may itself contain dashes: in
  // "1.2.3+a-b" the dash does not start a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return tl::unexpected("invalid build metadata in \"" + std::string(text) + "\"");
    core = core.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return tl::unexpected("invalid pre-release in \"" + std::string(text) + "\"");
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return tl::unexpected("expected three version numbers in \"" + std::string(text) + "\"");
    }
    auto n = parse_number(core.substr(0, dot), text);
    if (!n) return tl::unexpected(n.error());
    *fields[i] = *n;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

// Answers −1, 0 or 1. Build metadata takes no part, so versions that differ only there compare
// equal.
int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without a pre-release ranks above the same one with it: 1.0.0-rc is below 1.0.0. Two
  // without are equal.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    auto dx = x.find('.'), dy = y.find('.');
    auto px = x.substr(0, dx), py = y.substr(0, dy);
    bool nx = px.find_first_not_of("0123456789") == std::string_view::npos;
    bool ny = py.find_first_not_of("0123456789") == std::string_view::npos;
    int c = 0;
    // Numeric parts compare by length and then as text, which handles any number of digits without
    // overflow: "9" is below "10" because it is shorter. This relies on parse_semver having
    // refused leading zeros. A numeric part ranks below one with letters.
    if (nx && ny) c = px.size() != py.size() ? cmp(px.size(), py.size()) : cmp(px, py);
    else if (nx != ny) c = nx ? -1 : 1;
    else c = cmp(px, py);
    if (c) return c;
    bool ex = dx == std::string_view::npos, ey = dy == std::string_view::npos;
    // With all shared parts equal, the list that ends first is lower: "rc" comes before "rc.1".
    if (ex || ey) return ex && ey ? 0 : (ex ? -1 : 1);
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = "main";
  w.title = std::string(kProductName);
  w.url = "index.html";
  w.x = 832;
  w.y = 885;
  w.width = 200;
  w.height = 134;
  w.resizable = false;
  w.focus = false;
  // Created hidden and without focus, so making the context's window does not by itself put
  // anything on screen.
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  // Zero alpha, to go with the transparent flag above.
  w.background_color = Rgba{0, 0, 0, 0};
  return w;
}

std::string updater_feed_url() { return "https://" + std::string(build::kReleaseHost) + "/voice/latest.json"; }

json::Json service_settings() {
  json::Json services = json::Json::object();
  // Nests to {"desktop": {"schemes": [...]}}, with the scheme list as an array even though it
  // holds one entry.
  services["deep-link"] = {{"desktop", {{"schemes", json::Json::array({std::string(kDeepLinkScheme)})}}}};
  json::Json updater = json::Json::object();
  updater["endpoints"] = json::Json::array({updater_feed_url()});
  updater["pubkey"] = build::kUpdaterPubkey;
  updater["windows"] = {{"installMode", "passive"}};
  services["updater"] = std::move(updater);
  return services;
}

tl::expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets) { return build_app_context(assets, ContextInputs{}); }

tl::expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets, const ContextInputs& inputs) {
  AppContext ctx;
  ContextConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersionText);
  c.identifier = build::kIdentifier;
  c.windows.push_back(main_window_config());
  c.security_policy = production_policy();
  // The development policy and address are set only in builds with the dev server on; otherwise
  // both keep their defaults.
  if (build::kDevServer) {
    c.dev_security_policy = development_policy();
    c.dev_url = std::string(kDevServerUrl);
  }
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.minimum_system_version = "15.0";
  c.services = service_settings();

  ctx.assets = std::make_unique<EmbeddedAssetSource>(assets);

  // An icon group passed in the inputs replaces the embedded one, which lets a caller exercise the
  // failure path below.
  const EmbeddedAssetTable& group = inputs.icon_group ? *inputs.icon_group : embedded_icon_group();
  if (auto icon = load_icon_from_group(group, inputs.large_icon_size)) {
    ctx.default_window_icon = std::move(*icon);
  } else {
    DUZ_WARN(kContextTarget, "{}{}", kIconLoadFailure, icon.error());
  }

  ctx.package.name = std::string(kProductName);
  // The same text went unparsed into the configuration above; here it must be a valid semantic
  // version, or the context built so far is dropped and the error returned.
  auto version = parse_semver(kVersionText);
  if (!version) return tl::unexpected("package version: " + version.error());
  ctx.package.version = std::move(*version);
  ctx.package.authors = "you";
  ctx.package.description = "DuzivurOveri - Speech-to-Text Desktop App";
  ctx.package.library_name = "duzivuroveri";

  ctx.permissions = build_permission_table();
  return ctx;
}

}  // namespace duz::context
