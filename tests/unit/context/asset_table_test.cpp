/*
 * Checks the compressed page table against the fixture files on disk, and the request handling
 * that serves from it. A request path is decoded and tried against the table, with fallbacks that
 * end at the entry page. The bytes found are decompressed, and HTML responses also get a security
 * policy extended with script and style hashes. Expected bodies and hashes are worked out from the
 * files as read from disk, so they do not depend on the table under test. Small tables made by
 * hand cover the empty and the corrupt cases.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/asset_protocol.hpp"
#include "context/asset_table.hpp"
#include "context/security_policy.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

namespace duz::context::testing {
const EmbeddedAssetTable& fixture_pages();
}

namespace duz::context {
namespace {

using testing::csp_hash_of;
using testing::directive_sources;
using testing::fixture_pages;
using testing::read_tree;

TEST(AssetTable, EveryFixtureFileRoundTripsByteForByte) {
  const auto files = read_tree(DUZ_FIXTURE_DIR);
  EmbeddedAssetSource source(fixture_pages());
  // The loop below goes only from files to entries, so an extra entry in the table would show up
  // only in this count.
  ASSERT_EQ(source.list_entries().size(), files.size());
  for (const auto& [path, bytes] : files) {
    auto got = source.lookup(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, bytes) << path;
  }
  // Slot order is byte order of the keys, which the lookup's search relies on.
  auto entries = source.list_entries();
  // Equal neighbours would pass this test, but duplicates are already ruled out: there are as many
  // entries as files, and each file was found.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
  EXPECT_FALSE(source.lookup("index.html"));    // keys carry the leading "/"
  EXPECT_FALSE(source.lookup("/INDEX.HTML"));   // exact match only
  EXPECT_FALSE(source.lookup("/index.html/"));
}

TEST(AssetTable, ScriptHashesNameEachServedScriptOnceAndPagesCarryTheirInlineHashes) {
  const auto files = read_tree(DUZ_FIXTURE_DIR);
  EmbeddedAssetSource source(fixture_pages());
  std::vector<std::string> want;
  for (const auto& [path, bytes] : files) {
    // The hash covers the script as served, after decompression, because that is what a browser
    // hashes.
    if (path.ends_with(".js")) want.push_back(csp_hash_of(bytes));
  }
  std::vector<std::string> global;
  for (const auto& h : source.script_hashes_for("/index.html")) {
    EXPECT_EQ(h.kind, CspHashKind::Script);
    // Two quotes, "sha256-" with 7 characters and 44 characters of base64 for a 32-byte digest
    // make 53.
    EXPECT_EQ(h.source.size(), 53u);
    global.emplace_back(h.source);
  }
  // Sorting both lists leaves the order open, while a script listed twice or left out still fails.
  std::sort(want.begin(), want.end());
  std::sort(global.begin(), global.end());
  EXPECT_EQ(global, want);

  // inline.html: its inline script and style, after the global list; the external script is not one.
  auto inline_page = source.script_hashes_for("/inline.html");
  ASSERT_EQ(inline_page.size(), want.size() + 2);
  const auto& script = inline_page[want.size()];
  const auto& style = inline_page[want.size() + 1];
  EXPECT_EQ(script.kind, CspHashKind::Script);
  // The hash covers exactly the text between the script tags, "window.x = 1;", so changing even a
  // space in the fixture page changes it.
  EXPECT_EQ(script.source, csp_hash_of(std::vector<std::uint8_t>{'w', 'i', 'n', 'd', 'o', 'w', '.', 'x', ' ', '=', ' ', '1', ';'}));
  EXPECT_EQ(style.kind, CspHashKind::Style);
  // An unknown page still gets the hashes of the external scripts, just without inline ones.
  EXPECT_EQ(source.script_hashes_for("/no-such-page.html").size(), want.size());
}

// The path asked for, the table key expected to answer it, and the content type of the response.
struct ServeCase {
  const char* request;
  const char* served;
  const char* type;
};

TEST(AssetProtocol, PathsFallBackToTheEntryPage) {
  EmbeddedAssetSource source(fixture_pages());
  // "/about" finds a page by adding ".html", and "/docs" finds the index page in its directory.
  // "/settings" matches neither and ends at the entry page, as does the malformed escape "%zz".
  // Valid escapes are decoded first, and a missing leading slash is supplied.
  const ServeCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/assets/style-Zz99Yy88.css", "/assets/style-Zz99Yy88.css", "text/css"},
      {"/assets/app-Ab12Cd34.js", "/assets/app-Ab12Cd34.js", "text/javascript"},
      {"/assets/font-Rt56Yu78.woff2", "/assets/font-Rt56Yu78.woff2", "font/woff2"},
      {"/assets/with%20space.txt", "/assets/with space.txt", "text/plain"},
      {"assets/app-Ab12Cd34.js", "/assets/app-Ab12Cd34.js", "text/javascript"},
      {"/assets/%zz", "/index.html", "text/html"},
  };
  const auto files = read_tree(DUZ_FIXTURE_DIR);
  for (const auto& c : cases) {
    auto r = serve_request(source, c.request, production_policy());
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    EXPECT_EQ(r->body, files.at(c.served)) << c.request;
    // Only HTML responses carry a policy; scripts, styles, fonts and text have none.
    EXPECT_EQ(r->security_policy.has_value(), std::string(c.type) == "text/html") << c.request;
  }
}

TEST(AssetProtocol, FallbacksAreLoggedAtDebugAndAMissingEntryPageFails) {
  log::ScopedLogCapture capture;
  EmbeddedAssetSource source(fixture_pages());
  ASSERT_TRUE(serve_request(source, "/settings", production_policy()));
  EXPECT_TRUE(capture.contains("not found; fallback to /settings.html", log::Level::Debug));

  // With an empty table even the entry page is missing, so the request fails. The error names the
  // path asked for, not the last fallback tried.
  const EmbeddedAssetTable empty{};
  EmbeddedAssetSource none(empty);
  auto r = serve_request(none, "/settings", production_policy());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "asset not found: /settings");
  EXPECT_TRUE(capture.contains("asset not found: /settings", log::Level::Error));
}

TEST(AssetProtocol, CorruptEntriesCountAsMissing) {
  const auto& real = fixture_pages();
  const AssetEntry* index = find_entry(real, "/index.html");
  const AssetEntry* css = find_entry(real, "/assets/style-Zz99Yy88.css");
  ASSERT_TRUE(index && css);
  static const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  // The keys must stay in byte order here too, because lookup searches the table on that
  // assumption.
  const AssetEntry entries[] = {
      {"/assets/garbage.css", garbage},
      {"/assets/short.css", css->compressed.first(css->compressed.size() - 2)},  // ends early
      {"/index.html", index->compressed},
  };
  EmbeddedAssetSource source(EmbeddedAssetTable{entries, {}, {}});
  EXPECT_FALSE(source.lookup("/assets/garbage.css"));
  EXPECT_FALSE(source.lookup("/assets/short.css"));
  // An entry that cannot be decompressed goes down the same fallback path as an absent one, so the
  // caller gets the entry page rather than broken bytes.
  auto r = serve_request(source, "/assets/garbage.css", production_policy());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/index.html");
  // Empty input is not a complete Brotli stream, so it must fail rather than give an empty result.
  EXPECT_FALSE(brotli_decompress({}));
}

TEST(AssetProtocol, HtmlResponsesCarryThePolicyWithThePageHashes) {
  EmbeddedAssetSource source(fixture_pages());
  auto r = serve_request(source, "/inline.html", production_policy());
  ASSERT_TRUE(r && r->security_policy);
  const auto script_src = directive_sources(*r->security_policy, "script-src");
  const auto hashes = source.script_hashes_for("/inline.html");
  ASSERT_EQ(script_src.front(), "'self'");
  std::size_t scripts = 0;
  for (const auto& h : hashes) {
    // Each hash must appear exactly once, in the directive that matches its kind.
    const auto list = h.kind == CspHashKind::Script ? script_src : directive_sources(*r->security_policy, "style-src");
    EXPECT_EQ(std::count(list.begin(), list.end(), std::string(h.source)), 1) << h.source;
    scripts += h.kind == CspHashKind::Script;
  }
  // 'self' plus one source per script hash accounts for the whole directive, so a style hash
  // placed here by mistake would be noticed.
  EXPECT_EQ(script_src.size(), 1 + scripts);
  // Directives other than the two stay as they were, in order.
  EXPECT_EQ(directive_sources(*r->security_policy, "connect-src"), directive_sources(production_policy(), "connect-src"));
  // A policy without the needed directive gets it added at the end, holding the hash alone; 'self'
  // is not copied from default-src. With no script hashes, no script-src is added.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", std::vector<CspHashEntry>{{CspHashKind::Style, "'sha256-x'"}}),
            "default-src 'self'; style-src 'sha256-x'");
}

TEST(AssetProtocol, ContentTypes) {
  // Only the last extension counts, so "/a.js.map" is JSON and not a script. A path without an
  // extension gets the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},        {"/a.js", "text/javascript"},       {"/a.css", "text/css"},
      {"/a.png", "image/png"},             {"/a.svg", "image/svg+xml"},        {"/a.woff2", "font/woff2"},
      {"/a.js.map", "application/json"},   {"/a.json", "application/json"},    {"/a", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace duz::context
