/*
 * Decides which window may call which command, and which addresses may be opened.
 * build_permission_table expands the two command lists below into grants stored under full command
 * keys, and adds the opener's address patterns. For each call, check_framework_call first asks
 * PermissionTable::check for a matching grant, then tests the arguments if the command opens an
 * address. Commands without a grant are refused, apart from the exemptions at the top of check.
 */
#include "context/permissions.hpp"

#include <array>
#include <utility>

namespace duz::context {

namespace {

// The views point at string literals; a name built at run time would have to outlive every use of
// the list.
struct AreaCommands {
  std::string_view area;
  std::vector<std::string_view> commands;
};

// The framework's own name forms its version query's name.
constexpr std::string_view kFrameworkVersionCommand = "framework_version";

// The core's default set: granted to every window of ours, the harness included.
std::vector<AreaCommands> core_default_commands() {
  // This list feeds both the grants and the stock manifests, so adding a name here changes what
  // windows may call as well as the default set of its "core:" manifest.
  return {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", kFrameworkVersionCommand}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title"}},
  };
}

// Granted to the pill and the dashboard only.
std::vector<AreaCommands> pill_and_dashboard_commands() {
  // The "window" area appears in the core list too, but with other commands, so no key gets grants
  // from both lists.
  return {
      {"window",
       {"close", "hide", "maximize", "minimize", "set_focus", "set_position", "set_size", "show", "start_dragging",
        "toggle_maximize", "unmaximize"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"deep-link", {"get_current"}},
  };
}

// Builds the exact string that check looks up: area "window" and command "close" give the
// framework prefix followed by "window|close". A change of format here would make every lookup of
// a framework command miss.
std::string key_of(std::string_view area, std::string_view command) {
  std::string key(kFrameworkPrefix);
  key += area;
  key += '|';
  key += command;
  return key;
}

// Sets the window patterns alone. The other fields that matches reads (local, remote_url_pattern,
// webviews) keep the defaults of Grant.
Grant local_grant(std::vector<std::string> windows) {
  Grant g;
  g.windows = std::move(windows);
  return g;
}

// "allow-" and the command's name in kebab case, as the manifests name their permissions.
std::string allow_permission(std::string_view command) {
  std::string id = "allow-" + std::string(command);
  // For example, "set_icon_as_template" becomes "allow-set-icon-as-template".
  for (auto& c : id) {
    if (c == '_') c = '-';
  }
  return id;
}

// Describes the default permission sets by name, derived from the same lists as the grants. The
// checks in this file decide from the grants, denials and scopes and do not read these manifests.
std::vector<StockManifest> stock_manifests() {
  std::vector<StockManifest> out;
  // These nine names are written by hand and correspond to the nine areas of
  // core_default_commands; a new area there must be added here as well.
  out.push_back({"core",
                 {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                  "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                  "core:tray:default"}});
  for (const auto& area : core_default_commands()) {
    StockManifest m{"core:" + std::string(area.area), {}};
    for (auto c : area.commands) m.default_set.push_back(allow_permission(c));
    out.push_back(std::move(m));
  }
  // The plugin areas whose default sets the pill and the dashboard hold (not the window row,
  // whose eleven commands are single permissions of the core's window manifest).
  for (const auto& area : pill_and_dashboard_commands()) {
    if (area.area == "window") continue;
    StockManifest m{std::string(area.area), {}};
    for (auto c : area.commands) m.default_set.push_back(allow_permission(c));
    // This permission stands for no command. The opener's set therefore has three names for two
    // commands; the address patterns themselves are added in build_permission_table.
    if (area.area == "opener") m.default_set.emplace_back("allow-default-urls");
    out.push_back(std::move(m));
  }
  // These areas have an empty default set, and build_permission_table creates no grants for them.
  for (auto name : {"global-shortcut", "store", "autostart", "process", "updater"}) out.push_back({name, {}});
  return out;
}

// The origin must fit first: a local grant does not serve a remote caller, nor the reverse, and a
// remote grant must also match the caller's address. After that, one matching webview or window
// pattern is enough.
bool matches(const Grant& grant, std::string_view window, std::string_view webview, const CallOrigin& origin) {
  if (grant.local != origin.local) return false;
  if (!grant.local && !glob_match(grant.remote_url_pattern, origin.url)) return false;
  for (const auto& p : grant.webviews) {
    if (glob_match(p, webview)) return true;
  }
  for (const auto& p : grant.windows) {
    if (glob_match(p, window)) return true;
  }
  return false;
}

// One text serves denied, unknown and ungranted commands, so the caller does not learn which case
// applied.
std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

// The pattern must cover the whole text. Only '*' is special, and it matches any run of
// characters, including none and including '/'. Comparison is case-sensitive, and an empty pattern
// matches only an empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point: linear enough for labels and URLs.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The wildcard test comes before the literal one, so a '*' in the pattern stays a wildcard
    // even where the text holds a '*' too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes behind it.
      // With "a*bc" and "abbc", the star first takes nothing, 'c' fails against the second 'b',
      // the star then takes the first 'b', and "bc" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Any pattern left over at this point is literal text that was never found.
  return p == pattern.size();
}

// The order matters: exemptions come first, then denials, then grants. An empty list is a success
// for an exempt command; refusal is reported only through the error. The returned pointers refer
// to grants inside this table, so they must not outlive it or a change to its grants.
tl::expected<std::vector<const Grant*>, std::string> PermissionTable::check(std::string_view command,
                                                                            std::string_view window_label,
                                                                            std::string_view webview_label,
                                                                            const CallOrigin& origin) const {
  if (command == kChannelFetchCommand) return std::vector<const Grant*>{};
  const bool framework = command.substr(0, kFrameworkPrefix.size()) == kFrameworkPrefix;
  // Commands without the framework prefix pass from a local origin unless check_own_commands is
  // set. A remote origin does not get this shortcut and needs a grant.
  if (!framework && origin.local && !check_own_commands) return std::vector<const Grant*>{};
  // A denial is compared by origin only, not by window or webview, so one match refuses the
  // command for all windows and overrides any grant.
  if (auto it = denied.find(command); it != denied.end()) {
    for (const auto& g : it->second) {
      if (g.local == origin.local && (g.local || glob_match(g.remote_url_pattern, origin.url))) {
        return tl::unexpected(refusal(command));
      }
    }
  }
  auto it = allowed.find(command);
  if (it == allowed.end()) return tl::unexpected(refusal(command));
  std::vector<const Grant*> hits;
  for (const auto& g : it->second) {
    if (matches(g, window_label, webview_label, origin)) hits.push_back(&g);
  }
  if (hits.empty()) return tl::unexpected(refusal(command));
  return hits;
}

// A null result means that the area has no scope entry at all; a scope with empty lists still
// yields a pointer.
const Scope* PermissionTable::global_scope(std::string_view area) const {
  auto it = global_scopes.find(area);
  return it == global_scopes.end() ? nullptr : &it->second;
}

PermissionTable build_permission_table() {
  PermissionTable table;
  const std::vector<std::string> all{"dashboard", "main"};
  const std::vector<std::string> harness{"harness"};
  for (const auto& area : core_default_commands()) {
    for (auto c : area.commands) {
      // The harness gets a grant of its own, so each core command has two. A call from "main"
      // matches the first and one from "harness" the second, and check returns a single pointer
      // either way.
      auto& grants = table.allowed[key_of(area.area, c)];
      grants.push_back(local_grant(all));
      grants.push_back(local_grant(harness));
    }
  }
  for (const auto& area : pill_and_dashboard_commands()) {
    // There is no harness grant here, so a harness call to "window|close" finds the key but no
    // matching grant and is refused.
    for (auto c : area.commands) table.allowed[key_of(area.area, c)].push_back(local_grant(all));
  }
  Scope opener;
  // These entries hold only "url" and no "app", so they permit the default handler but no named
  // program. An address with another scheme, such as "file:", matches none of them.
  for (auto url : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back(json::Json{{"url", url}});
  table.global_scopes.emplace("opener", std::move(opener));
  table.manifests = stock_manifests();
  return table;
}

tl::expected<void, std::string> check_open_url(const Scope& scope, std::string_view url,
                                               std::optional<std::string_view> with) {
  auto refused = [&] {
    std::string text = "Not allowed to open url " + std::string(url);
    if (with) text += " with " + std::string(*with);
    return tl::unexpected(std::move(text));
  };
  // An entry that is not an object, or has no string under "url", matches nothing in either list.
  auto entry_matches = [&](const json::Json& entry) {
    if (!entry.is_object()) return false;
    auto u = entry.find("url");
    return u != entry.end() && u->is_string() && glob_match(u->get_ref<const std::string&>(), url);
  };
  // Denials are tested first and by address alone, whichever program was requested.
  for (const auto& d : scope.deny) {
    if (entry_matches(d)) return refused();
  }
  for (const auto& a : scope.allow) {
    if (!entry_matches(a)) continue;
    // An entry names the program it allows; entries without one allow only the default handler.
    auto app = a.find("app");
    // Without a requested program, the first entry whose address fits is enough, even if it names
    // an app. With one, the scan continues until an entry names exactly that program.
    if (!with) return {};
    if (app != a.end() && app->is_string() && app->get_ref<const std::string&>() == *with) return {};
  }
  return refused();
}

tl::expected<void, std::string> check_framework_call(const PermissionTable& table, std::string_view window_label,
                                                     std::string_view command, const json::Json& args,
                                                     const CallOrigin& origin,
                                                     std::optional<std::string_view> webview_label) {
  // A caller that gives no webview label is checked as if the webview had the window's label. Only
  // success or failure matters here, so the matching grants are not used further.
  auto grants = table.check(command, window_label, webview_label.value_or(window_label), origin);
  if (!grants) return tl::unexpected(std::move(grants.error()));
  // For this command a grant is not enough, because the address and the optional program must pass
  // the opener scope too.
  if (command == kOpenUrlCommand) {
    const Scope* scope = table.global_scope("opener");
    if (scope == nullptr) return tl::unexpected(std::string("Not allowed to open url"));
    std::string url;
    std::optional<std::string> with;
    // A missing or non-string "url" leaves the address empty. It still goes through the scope
    // check, where none of the built-in patterns match it, so the call is refused.
    if (args.is_object()) {
      if (auto u = args.find("url"); u != args.end() && u->is_string()) url = u->get<std::string>();
      if (auto w = args.find("with"); w != args.end() && w->is_string()) with = w->get<std::string>();
    }
    if (auto ok = check_open_url(*scope, url, with); !ok) return ok;
  }
  return {};
}

}  // namespace duz::context
