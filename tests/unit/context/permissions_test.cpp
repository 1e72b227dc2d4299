/*
 * Checks which window may call which framework command. The tests ask the table the program
 * builds, either directly through `check` or through `check_framework_call`, which also applies
 * the URL scope and words the refusal. That table is shared and read-only; the rules it does not
 * exercise, such as denies and remote grants, are tried on a small table filled by hand. The
 * refusal texts are compared whole, because they tell a missing grant from a URL out of scope.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/permissions.hpp"

namespace duz::context {
namespace {

// Built on the first call and then shared by the tests. It is const, so no test can change what
// another one sees.
const PermissionTable& table() {
  static const PermissionTable t = build_permission_table();
  return t;
}

// Counts the commands a label may call from a local page. The label stands for both the window and
// the webview, and each `has_value()` adds 0 or 1.
std::size_t granted_count(std::string_view label) {
  std::size_t n = 0;
  for (const auto& [key, grants] : table().allowed) n += table().check(key, label, label, CallOrigin::local_page()).has_value();
  return n;
}

// The exact numbers make any grant that is added or lost show up here. "main" and "dashboard"
// reach 123, the size of the table, so they hold every key in it; "harness" reaches 92 and so
// lacks 31.
TEST(Permissions, TableShape) {
  EXPECT_EQ(table().allowed.size(), 123u);
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  EXPECT_FALSE(table().check_own_commands);
  EXPECT_EQ(table().manifests.size(), 18u);
  const auto& deep_link = *std::find_if(table().manifests.begin(), table().manifests.end(),
                                        [](const StockManifest& m) { return m.name == "deep-link"; });
  EXPECT_EQ(deep_link.default_set, std::vector<std::string>{"allow-get-current"});
  EXPECT_EQ(granted_count("main"), 123u);
  EXPECT_EQ(granted_count("dashboard"), 123u);
  EXPECT_EQ(granted_count("harness"), 92u);
  // Labels must match in case and in full length: "Main", "main " with its trailing space and
  // "harness2" get nothing.
  for (auto label : {"Main", "DASHBOARD", "pill", "", "main ", "harness2"}) EXPECT_EQ(granted_count(label), 0u) << label;
  for (const auto& [key, grants] : table().allowed) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    for (const auto& g : grants) {
      // No grant of the built table names a webview or a scope, so for a local page the window
      // label is what decides.
      EXPECT_TRUE(g.local && g.webviews.empty() && !g.scope_id) << key;
    }
  }
}

struct CallCase {
  const char* label;
  const char* command;
  bool passes;
};

// "main" and "dashboard" hold every key of the table, so a refusal for either of them means the
// table has no such key, as with plugin:store|set or the capital W in plugin:Window|close. The
// refusals for "harness" include commands that the other two windows may call.
TEST(Permissions, GrantsByWindow) {
  const CallCase cases[] = {
      {"main", "plugin:window|start_dragging", true},
      {"main", "plugin:window|close", true},
      {"main", "plugin:window|set_size", true},
      {"main", "plugin:window|outer_position", true},
      {"main", "plugin:event|emit_to", true},
      {"dashboard", "plugin:window|toggle_maximize", true},
      {"dashboard", "plugin:window|is_maximized", true},
      {"dashboard", "plugin:app|version", true},
      {"dashboard", "plugin:opener|open_url", true},
      {"dashboard", "plugin:deep-link|get_current", true},
      {"dashboard", "plugin:notification|notify", true},
      {"harness", "plugin:window|inner_size", true},
      {"harness", "plugin:window|scale_factor", true},
      {"harness", "plugin:event|listen", true},
      {"harness", "plugin:event|emit_to", true},
      {"harness", "plugin:window|start_dragging", false},
      {"harness", "plugin:window|close", false},
      {"harness", "plugin:opener|open_url", false},
      {"harness", "plugin:notification|notify", false},
      {"Main", "plugin:event|listen", false},
      {"unknown", "plugin:window|inner_size", false},
      {"main", "plugin:store|set", false},
      {"dashboard", "plugin:updater|check", false},
      {"main", "plugin:process|restart", false},
      {"dashboard", "plugin:autostart|enable", false},
      {"main", "plugin:global-shortcut|register", false},
      {"main", "plugin:window|no_such_command", false},
      {"main", "plugin:Window|close", false},
  };
  for (const auto& c : cases) {
    // Every case carries a URL that is in scope, so that open_url is decided by its grant and not
    // refused for its argument.
    auto r = check_framework_call(table(), c.label, c.command, json::Json{{"url", "https://velmora.app"}});
    EXPECT_EQ(r.has_value(), c.passes) << c.label << " " << c.command;
    if (!c.passes && !r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// A command without the "plugin:" prefix passes for any label, even an unknown one, as long as the
// page is local. From a remote origin the same command is refused, even under the label
// "dashboard".
TEST(Permissions, OwnCommandsPassFromEveryLocalWindowAndNothingPassesFromAnotherOrigin) {
  for (auto label : {"main", "dashboard", "harness", "Main", "whatever"}) {
    EXPECT_TRUE(check_framework_call(table(), label, "get_config", json::Json::object())) << label;
  }
  const auto remote = CallOrigin::remote("https://example.com/page");
  auto own = check_framework_call(table(), "dashboard", "get_config", json::Json::object(), remote);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "Command get_config not allowed by ACL");
  // "main" may listen from a local page, so the origin alone causes this refusal.
  EXPECT_FALSE(check_framework_call(table(), "main", "plugin:event|listen", json::Json::object(), remote));
  // The channel read needs no grant.
  EXPECT_TRUE(check_framework_call(table(), "nobody", kChannelFetchCommand, json::Json::object()));
}

TEST(Permissions, OpenUrlScope) {
  const std::pair<const char*, bool> cases[] = {
      {"https://velmora.app/login?x=1", true},
      {"http://localhost:3000/a/b", true},
      {"mailto:someone@example.com", true},
      {"mailto:", true},
      {"tel:", true},
      {"tel:+5511999999999", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    auto r = check_framework_call(table(), "dashboard", "plugin:opener|open_url", json::Json{{"url", url}});
    EXPECT_EQ(r.has_value(), ok) << url;
    if (!ok && !r) {
      EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
    }
  }
  // Naming a program to open the URL with is refused although the URL alone would pass, and the
  // text then names the program too.
  auto with = check_framework_call(table(), "main", "plugin:opener|open_url",
                                   json::Json{{"url", "https://velmora.app"}, {"with", "firefox"}});
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error(), "Not allowed to open url https://velmora.app with firefox");
  // The grant is checked before the scope: "harness" has no grant, so the answer speaks of the
  // command and not of the URL.
  auto harness = check_framework_call(table(), "harness", "plugin:opener|open_url", json::Json{{"url", "https://a"}});
  ASSERT_FALSE(harness);
  EXPECT_EQ(harness.error(), "Command plugin:opener|open_url not allowed by ACL");
}

TEST(Permissions, RepeatedGrantsAndDeniesAndRemoteGrants) {
  PermissionTable t;
  Grant g;
  g.windows = {"main"};
  t.allowed["plugin:window|close"] = {g, g};
  auto hits = t.check("plugin:window|close", "main", "main", CallOrigin::local_page());
  ASSERT_TRUE(hits);
  // `check` returns all the grants that match, not just the first, and keeps equal ones apart.
  EXPECT_EQ(hits->size(), 2u);
  EXPECT_FALSE(t.check("plugin:window|close", "dashboard", "dashboard", CallOrigin::local_page()));

  // The webview label is enough for this grant: the window is called "x" and still passes. With
  // `local` off, a local page is refused even when both labels are "main".
  Grant remote;
  remote.local = false;
  remote.remote_url_pattern = "https://*.velmora.app/*";
  remote.webviews = {"main"};
  t.allowed["plugin:event|listen"] = {remote};
  EXPECT_TRUE(t.check("plugin:event|listen", "x", "main", CallOrigin::remote("https://a.velmora.app/p")));
  EXPECT_FALSE(t.check("plugin:event|listen", "x", "main", CallOrigin::remote("https://evil.example/p")));
  EXPECT_FALSE(t.check("plugin:event|listen", "main", "main", CallOrigin::local_page()));

  // The two grants for "main" are still in the table, so this shows that a deny wins over them,
  // even one left at its defaults.
  t.denied["plugin:window|close"] = {Grant{}};
  EXPECT_FALSE(t.check("plugin:window|close", "main", "main", CallOrigin::local_page()));
}

// The pattern must cover the whole text, so "main" does not match "mainx". A star may stand for
// nothing and may run across slashes; in "aXXbYYc" the two stars take "XX" and "YY".
TEST(Permissions, GlobMatch) {
  EXPECT_TRUE(glob_match("https://*", "https://a/b/c"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
  EXPECT_FALSE(glob_match("main", "mainx"));
  EXPECT_TRUE(glob_match("main", "main"));
}

}  // namespace
}  // namespace duz::context
