#pragma once
// Which window may call which of the framework's own commands ("plugin:<area>|<command>"),
// fixed when the program is built. The program's own commands are outside the table: every
// page of our own origin may call them. The page host asks `check_framework_call` before it
// runs any framework command for a page.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace duz::context {

// Where a call comes from: a page of the program's own embedded pages, or any other page.
struct CallOrigin {
  bool local = true;
  std::string url;  // the page's address when remote
  static CallOrigin local_page() { return {}; }
  static CallOrigin remote(std::string page_url) { return {false, std::move(page_url)}; }
};

struct Grant {
  bool local = true;
  std::string remote_url_pattern;      // remote grants only
  std::vector<std::string> windows;    // glob patterns over window labels
  std::vector<std::string> webviews;   // glob patterns over webview labels
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<json::Json> allow;
  std::vector<json::Json> deny;
};

// One of the framework's stock permission manifests, carried for reference and never consulted.
struct StockManifest {
  std::string name;
  std::vector<std::string> default_set;
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  bool check_own_commands = false;
  std::vector<StockManifest> manifests;

  // Refused: "Command <name> not allowed by ACL"; passed: the matching grants.
  tl::expected<std::vector<const Grant*>, std::string> check(std::string_view command, std::string_view window_label,
                                                             std::string_view webview_label,
                                                             const CallOrigin& origin) const;
  const Scope* global_scope(std::string_view area) const;
};

inline constexpr std::string_view kFrameworkPrefix = "plugin:";
// The framework's internal read of a channel's queued data; it needs no grant.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";
inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// The table of this program (the pill and dashboard grant, the harness grant, the opener scope).
PermissionTable build_permission_table();

// `*` stands for any run of characters (also "/"); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's URL rule: refused by a deny entry, accepted by an allow entry whose "url"
// pattern matches the whole URL and which names no program; else
// "Not allowed to open url <url>[ with <program>]".
tl::expected<void, std::string> check_open_url(const Scope& scope, std::string_view url,
                                               std::optional<std::string_view> with);

// The one check for a framework command from a page: the table, then for the opener's
// open_url the URL scope over the call's arguments ({"url": text, "with": text or absent}).
tl::expected<void, std::string> check_framework_call(const PermissionTable& table, std::string_view window_label,
                                                     std::string_view command, const json::Json& args,
                                                     const CallOrigin& origin = CallOrigin::local_page(),
                                                     std::optional<std::string_view> webview_label = std::nullopt);

}  // namespace duz::context
