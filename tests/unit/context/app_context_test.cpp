/*
 * Builds the application context from the fixture pages and checks the window, identity, policies,
 * service settings, assets, grants and icon that come out of it. Most tests go through the build
 * helper, and the icon tests swap in another icon group through its inputs. Logs are captured
 * before the build, because a failed icon load shows only as a missing icon and a warning.
 * Expected values that vary by build come from the build constants, so these tests follow the
 * settings they are compiled with. The version parser and its ordering are tested on their own at
 * the end.
 */
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/build_settings.hpp"
#include "context/security_policy.hpp"
#include "util/log.hpp"

namespace duz::context::testing {
const EmbeddedAssetTable& fixture_pages();
}

namespace duz::context {
namespace {

// With default inputs the context takes its usual icon group and size; a test that needs others
// passes them in. A failed build is reported here with its error text, so callers check only the
// contents.
AppContext build(const ContextInputs& inputs = {}) {
  auto ctx = build_app_context(testing::fixture_pages(), inputs);
  EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error());
  return std::move(*ctx);
}

TEST(AppContext, DeclaresTheHiddenTransparentPillWindow) {
  const AppContext ctx = build();
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "DuzivurOveri");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.x, 832.0);
  EXPECT_EQ(w.y, 885.0);
  EXPECT_EQ(w.width, 200.0);
  EXPECT_EQ(w.height, 134.0);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.min_width || w.min_height || w.max_width || w.max_height);
  // Flags expected true are joined with &&, those expected false with ||. A failure therefore
  // tells that one of the group is wrong, not which.
  EXPECT_TRUE(w.create && w.transparent && w.always_on_top && w.skip_taskbar && w.shadow && w.focusable);
  EXPECT_FALSE(w.visible || w.decorations || w.resizable || w.focus || w.fullscreen || w.maximized);
  EXPECT_FALSE(w.use_https_scheme || w.javascript_disabled || w.incognito);
  EXPECT_EQ(w.background_color, (Rgba{0, 0, 0, 0}));
  EXPECT_FALSE(w.devtools);
}

TEST(AppContext, IdentityAndVersion) {
  const AppContext ctx = build();
  EXPECT_EQ(ctx.config.product_name, "DuzivurOveri");
  EXPECT_EQ(ctx.config.version, "0.1.5-alpha");
  EXPECT_EQ(ctx.config.identifier, DUZ_IDENTIFIER);
  EXPECT_EQ(ctx.package.name, "DuzivurOveri");
  // The pre-release tag is held apart from the patch number, and the build part is empty.
  EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 5, "alpha", ""}));
  EXPECT_LT(compare_semver(ctx.package.version, SemVer{0, 1, 5, "", ""}), 0);  // a pre-release of 0.1.5
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_EQ(ctx.package.description, "DuzivurOveri - Speech-to-Text Desktop App");
  EXPECT_EQ(ctx.package.library_name, "duzivuroveri");
  EXPECT_FALSE(ctx.config.global_api_object || ctx.config.freeze_prototype || ctx.config.asset_protocol_enabled);
  EXPECT_TRUE(ctx.config.asset_protocol_scope.empty());
  EXPECT_EQ(ctx.config.frontend_dist, "../dist");
  EXPECT_EQ(ctx.config.bundle_icons.size(), 5u);
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.tray_icon);
  // Shipped programs carry neither the development server nor its policy.
  EXPECT_EQ(ctx.config.dev_url.has_value(), build::kDevServer);
  // Comparing with the build flag lets the same test hold in both kinds of build: the values must
  // be present when it is set and absent when it is not.
  EXPECT_EQ(ctx.config.dev_security_policy.has_value(), build::kDevServer);
}

TEST(AppContext, SecurityPolicies) {
  // Hosts are taken from the build constants, so changing one leaves this test valid. The wording
  // and order of the directives are compared literally, and a change there must be repeated here.
  const std::string account = build::kAccountOrigin;
  const std::string crash = std::string(build::kCrashIngestHost) + " " + build::kCrashIngestHostUs;
  EXPECT_EQ(build().config.security_policy, production_policy());
  EXPECT_EQ(production_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: https://asset.localhost; "
            "connect-src 'self' ipc: http://ipc.localhost " + account + " " + crash);
  // Compared with the production policy, development also allows inline scripts, WebSocket
  // connections and any port on localhost.
  EXPECT_EQ(development_policy(),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: https://asset.localhost; "
            "connect-src 'self' ipc: http://ipc.localhost ws: http://localhost:* " + account + " " + crash);
}

TEST(AppContext, ServiceSettingsInOrder) {
  const AppContext ctx = build();
  const std::string feed = std::string("https://") + build::kReleaseHost + "/voice/latest.json";
  // The settings are compared as serialized text, so the order of the keys matters as well as
  // their values.
  EXPECT_EQ(json::dump(ctx.config.services),
            std::string(R"({"deep-link":{"desktop":{"schemes":["velmora-voice"]}},"updater":{"endpoints":[")") + feed +
                R"("],"pubkey":")" + build::kUpdaterPubkey + R"(","windows":{"installMode":"passive"}}})");
  // The comparison above uses the same constant on both sides and would not notice a key cut
  // short; the length check does.
  EXPECT_EQ(std::string(build::kUpdaterPubkey).size(), 152u);
}

TEST(AppContext, OwnsThePageTableAndTheGrants) {
  AppContext ctx = build();
  ASSERT_TRUE(ctx.assets);
  ctx.assets->prepare();
  EXPECT_TRUE(ctx.assets->lookup("/index.html"));
  // Equal counts show that the context passes on the whole page table, with nothing dropped or
  // added.
  EXPECT_EQ(ctx.assets->list_entries().size(), testing::fixture_pages().assets.size());
  EXPECT_TRUE(ctx.permissions.check("plugin:window|start_dragging", "main", "main", CallOrigin::local_page()));
}

TEST(AppContext, LoadsTheDefaultWindowIconAtTheLargeIconSize) {
  // The capture must exist before the build, or a warning logged while loading the icon would be
  // missed.
  log::ScopedLogCapture capture;
  const AppContext ctx = build();
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  // Four bytes per pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_FALSE(capture.contains(std::string(kIconLoadFailure)));
  // Nearest fits: no exact size takes the smallest larger one; a bad size counts as 32.
  EXPECT_EQ(load_icon_from_group(embedded_icon_group(), 40)->width, 48u);
  EXPECT_EQ(load_icon_from_group(embedded_icon_group(), 0)->width, 32u);
  // When no icon is as large as the size asked for, the largest one is taken.
  EXPECT_EQ(load_icon_from_group(embedded_icon_group(), 1000)->width, 256u);
}

// Three ways to fail: bytes that do not decompress, no entry at all, and bytes that decompress but
// are not a PNG. In each case the build itself still succeeds, so a bad icon does not stop the
// program from starting.
TEST(AppContext, AnUnusableIconLeavesNoIconAndAWarning) {
  static const std::uint8_t not_brotli[] = {0x01, 0x02, 0x03};
  const AssetEntry damaged[] = {{"/icon-32.png", not_brotli}};
  const EmbeddedAssetTable damaged_group{damaged, {}, {}};
  const EmbeddedAssetTable empty_group{};
  // A PNG stored fine but not an image: the fixture's font bytes under an icon name.
  const AssetEntry* font = find_entry(testing::fixture_pages(), "/assets/font-Rt56Yu78.woff2");
  const AssetEntry wrong[] = {{"/icon-32.png", font->compressed}};
  const EmbeddedAssetTable wrong_group{wrong, {}, {}};
  for (const EmbeddedAssetTable* group : {&damaged_group, &empty_group, &wrong_group}) {
    // A new capture for each group keeps the warning of an earlier one from satisfying this check.
    log::ScopedLogCapture capture;
    const AppContext ctx = build(ContextInputs{group, 32});
    EXPECT_FALSE(ctx.default_window_icon);
    EXPECT_TRUE(capture.contains(std::string(kIconLoadFailure), log::Level::Warn));
  }
}

TEST(SemVer, Parses) {
  struct Case {
    const char* text;
    bool ok;
    SemVer want;
  };
  // Exactly three numbers are required, without leading zeros. The same ban covers numeric
  // pre-release parts, hence the refusal of "1.2.3-01", and a hyphen must be followed by
  // something.
  const Case cases[] = {
      {"0.1.5-alpha", true, {0, 1, 5, "alpha", ""}},
      {"1.2.3", true, {1, 2, 3, "", ""}},
      {"1.2.3-rc.1+build.5", true, {1, 2, 3, "rc.1", "build.5"}},
      {"1.2", false, {}},
      {"01.2.3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-01", false, {}},
      {"1.2.3.4", false, {}},
      {"a.b.c", false, {}},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
  // When one pre-release is the beginning of the other, the shorter ranks lower.
  EXPECT_LT(compare_semver(*parse_semver("1.0.0-alpha"), *parse_semver("1.0.0-alpha.1")), 0);
  EXPECT_LT(compare_semver(*parse_semver("1.0.0-alpha.1"), *parse_semver("1.0.0-beta")), 0);
  // Numeric parts compare as numbers, so 2 comes before 10; as text, "10" would come first.
  EXPECT_LT(compare_semver(*parse_semver("1.0.0-2"), *parse_semver("1.0.0-10")), 0);
  EXPECT_GT(compare_semver(*parse_semver("0.1.6"), *parse_semver("0.1.5")), 0);
}

}  // namespace
}  // namespace duz::context
