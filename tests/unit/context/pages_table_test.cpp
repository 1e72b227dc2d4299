// The program's own page table, checked against the files the page build wrote.
#include <algorithm>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "context/asset_protocol.hpp"
#include "context/asset_table.hpp"
#include "context/security_policy.hpp"
#include "test_support.hpp"

namespace duz::context {
namespace {

using testing::csp_hash_of;
using testing::directive_sources;
using testing::read_tree;

// Equal counts, together with a successful lookup of each file on disk, leave no room for a table
// entry without a file. A stale extra page fails this test just as a changed byte does.
TEST(EmbeddedPages, EveryBuiltFileRoundTrips) {
  const auto files = read_tree(DUZ_WEB_DIST_DIR);
  // With an empty folder the loop below would compare nothing and pass.
  ASSERT_FALSE(files.empty());
  EmbeddedAssetSource source(embedded_pages());
  ASSERT_EQ(source.list_entries().size(), files.size());
  for (const auto& [path, bytes] : files) {
    auto got = source.lookup(path);
    ASSERT_TRUE(got) << path;
    EXPECT_TRUE(*got == bytes) << path;
  }
}

TEST(EmbeddedPages, EntryPageServesRootAndUnknownPathsWithOneHashPerScript) {
  const auto files = read_tree(DUZ_WEB_DIST_DIR);
  EmbeddedAssetSource source(embedded_pages());
  for (auto request : {"/", "/settings", "/index.html"}) {
    auto r = serve_request(source, request, production_policy());
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->path, "/index.html");
    EXPECT_EQ(r->body, files.at("/index.html"));
    ASSERT_TRUE(r->security_policy);
    const auto sources = directive_sources(*r->security_policy, "script-src");
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources.front(), "'self'");
    std::size_t scripts = 0;
    for (const auto& [path, bytes] : files) {
      if (!path.ends_with(".js")) continue;
      ++scripts;
      // Exactly one: a missing hash and a repeated one both fail.
      EXPECT_EQ(std::count(sources.begin(), sources.end(), csp_hash_of(bytes)), 1) << path;
    }
    EXPECT_GE(scripts, 4u);
    // The one extra source is 'self', so four scripts mean five sources. A hash that belongs to no
    // built script makes the list too long.
    EXPECT_EQ(sources.size(), scripts + 1);
  }
}

TEST(EmbeddedPages, EntryPageHasNoInlineScriptOrStyle) {
  const auto files = read_tree(DUZ_WEB_DIST_DIR);
  const auto& bytes = files.at("/index.html");
  const std::string html(bytes.begin(), bytes.end());
  // The lookahead finds a script tag that has no src= before its closing bracket, so tags that
  // load a file do not match.
  EXPECT_FALSE(std::regex_search(html, std::regex("<script(?![^>]*\\bsrc=)[^>]*>")));
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find(" style="), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EmbeddedAssetSource source(embedded_pages());
  // The entry page gets as many hashes as the table's global list holds, which leaves none of its
  // own for inline scripts.
  EXPECT_EQ(source.script_hashes_for("/index.html").size(), embedded_pages().global_hashes.size());
  auto css = serve_request(source, "/" + std::string(std::find_if(files.begin(), files.end(), [](const auto& f) {
                                                       return f.first.ends_with(".css");
                                                     })->first.substr(1)),
                           production_policy());
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/css");
}

}  // namespace
}  // namespace duz::context
