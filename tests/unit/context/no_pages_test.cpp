// A program configured with -DDUZ_BUILD_WEB=OFF: its page table holds the one page that says
// so, and every window it declares or opens is served that page through the context the
// program builds, so no window comes up blank.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/asset_protocol.hpp"
#include "context/asset_table.hpp"

namespace duz::context {
namespace {

TEST(NoPages, EveryWindowIsServedThePageThatSaysSo) {
  EXPECT_EQ(EmbeddedAssetSource(embedded_pages()).list_entries().size(), 1u);
  auto ctx = build_app_context(embedded_pages());
  ASSERT_TRUE(ctx) << ctx.error();
  ASSERT_TRUE(ctx->assets);
  // The declared windows' pages, the dashboard's (opened at run time on the same entry page)
  // and any other path a page could ask for.
  std::vector<std::string> paths{"/", "/index.html", "/settings", "/assets/index.js"};
  for (const auto& w : ctx->config.windows) paths.push_back("/" + w.url);
  for (const auto& path : paths) {
    auto page = serve_request(*ctx->assets, path, ctx->config.security_policy);
    ASSERT_TRUE(page) << path << ": " << page.error();
    EXPECT_EQ(page->content_type, "text/html") << path;
    const std::string html(page->body.begin(), page->body.end());
    EXPECT_NE(html.find("<title>DuzivurOveri: built without its pages</title>"), std::string::npos) << path;
    EXPECT_NE(html.find("has no pages"), std::string::npos) << path;
    // ... and how to mend it.
    EXPECT_NE(html.find("-DDUZ_BUILD_WEB=OFF"), std::string::npos) << path;
    EXPECT_NE(html.find("npm ci"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace duz::context
