// The application context and the embedded pages: the core's frontend neighbour builds the
// context from the page table compiled into the program and turns it into what the window
// host needs (declared windows, icon, deep-link schemes, the page server with its security
// policy, and the grant check of framework calls).
//
// Test builds only: DUZIVUROVERI_TEST_PAGES names a folder whose files are served in place of
// the embedded pages, under the same policy, so that end-to-end tests can load fixture pages.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "context/app_context.hpp"
#include "context/asset_protocol.hpp"
#include "context/permissions.hpp"
#include "core/services/frontend.hpp"
#include "util/log.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {

namespace {

constexpr std::string_view kLog = "vozozivorize_dod::context";

#if DUZ_TEST_HOOKS
// Files of one folder, read on every request. Paths that climb out of the folder are missing.
class DirectoryAssetSource final : public context::AssetSource {
 public:
  explicit DirectoryAssetSource(std::filesystem::path root) : root_(std::move(root)) {}
  void prepare() override {}
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view path) const override {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::filesystem::path relative(std::string(path.substr(1)));
    for (const auto& part : relative) {
      if (part == ".." || part == ".") return std::nullopt;
    }
    std::ifstream in(root_ / relative, std::ios::binary);
    if (!in || std::filesystem::is_directory(root_ / relative)) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::span<const context::AssetEntry> list_entries() const override { return {}; }
  std::vector<context::CspHashEntry> script_hashes_for(std::string_view) const override { return {}; }

 private:
  std::filesystem::path root_;
};
#endif

constexpr double kDeclaredScreenHeight = 1080;

framework::WindowDescription window_description(const context::WindowConfig& w) {
  framework::WindowDescription d;
  d.label = w.label;
  d.page = w.url;
  d.title = w.title;
  d.width = w.width;
  d.height = w.height;
  d.min_width = w.min_width;
  d.min_height = w.min_height;
  if (w.x && w.y && !w.center) d.position = std::make_pair(*w.x, *w.y);
  d.resizable = w.resizable;
  d.visible = w.visible;
  d.decorations = w.decorations;
  d.transparent = w.transparent;
  d.always_on_top = w.always_on_top;
  d.skip_taskbar = w.skip_taskbar;
  d.focus = w.focus;
  if (w.background_color) {
    const auto& c = *w.background_color;
    d.background_rgba = (std::uint32_t{c.r} << 24) | (std::uint32_t{c.g} << 16) | (std::uint32_t{c.b} << 8) | c.a;
  }
  // A transparent, frameless window kept above the others is the pill: it is placed outside
  // the window manager so that its input shape (click-through) is not covered by a frame.
  d.override_redirect = w.transparent && w.always_on_top && !w.decorations;
  // Its declared frame was laid out on a 1920 x 1080 screen; on a screen that does not hold it,
  // it keeps the distance from the bottom edge it had there.
  if (d.override_redirect && w.y) d.bottom_margin = std::max(0.0, kDeclaredScreenHeight - (*w.y + w.height));
  return d;
}

framework::AppContext framework_context(context::AppContext ctx) {
  framework::AppContext out;
  out.identifier = ctx.config.identifier;
  out.product_name = ctx.config.product_name;
  out.version = ctx.config.version;
  for (const auto& w : ctx.config.windows) {
    if (w.create) out.windows.push_back(window_description(w));
  }
  if (ctx.default_window_icon) {
    out.default_window_icon =
        framework::IconImage{ctx.default_window_icon->width, ctx.default_window_icon->height, ctx.default_window_icon->rgba};
  }
  out.deep_link_schemes = {std::string(context::kDeepLinkScheme)};
  out.content_security_policy = ctx.config.security_policy;
  if (auto u = ctx.config.services.find("updater"); u != ctx.config.services.end()) {
    if (auto e = u->find("endpoints"); e != u->end() && e->is_array()) {
      for (const auto& url : *e) {
        if (url.is_string()) out.updater.endpoints.push_back(url.get<std::string>());
      }
    }
    if (auto k = u->find("pubkey"); k != u->end() && k->is_string()) out.updater.public_key = k->get<std::string>();
  }

  std::shared_ptr<const context::AssetSource> assets(std::move(ctx.assets));
#if DUZ_TEST_HOOKS
  if (const char* dir = std::getenv("DUZIVUROVERI_TEST_PAGES"); dir && *dir) {
    DUZ_WARN(kLog, "serving test pages from {}", dir);
    assets = std::make_shared<DirectoryAssetSource>(dir);
  }
#endif
  std::string policy = ctx.config.security_policy;
  out.serve_page = [assets, policy](std::string_view url_path) -> tl::expected<framework::PageResponse, std::string> {
    if (!assets) return tl::unexpected(std::string("no pages in this program"));
    auto r = context::serve_request(*assets, url_path, policy);
    if (!r) return tl::unexpected(std::move(r.error()));
    return framework::PageResponse{r->content_type, std::move(r->body), std::move(r->security_policy)};
  };
  auto table = std::make_shared<const context::PermissionTable>(std::move(ctx.permissions));
  out.check_framework_call = [table](std::string_view window, std::string_view command, const json::Json& args,
                                     bool local) -> framework::ServiceResult {
    auto origin = local ? context::CallOrigin::local_page() : context::CallOrigin::remote("");
    return context::check_framework_call(*table, window, command, args, origin);
  };
  return out;
}

class ProgramFrontend final : public core::services::FrontendService {
 public:
  core::services::EmbeddedAssetTable embedded_assets() override {
    // The table lives in the program image; the handle owns nothing.
    return {std::shared_ptr<const void>(&context::embedded_pages(), [](const void*) {})};
  }
  tl::expected<framework::AppContext, std::string> build_app_context(core::services::EmbeddedAssetTable assets) override {
    const auto* table = static_cast<const context::EmbeddedAssetTable*>(assets.assets.get());
    auto ctx = context::build_app_context(table ? *table : context::EmbeddedAssetTable{});
    if (!ctx) return tl::unexpected(std::move(ctx.error()));
    return framework_context(std::move(*ctx));
  }
};

}  // namespace

void wire_frontend(core::RunOptions& options, core::commands::CommandBodies&) {
  options.neighbours.frontend = std::make_shared<ProgramFrontend>();
}

}  // namespace duz::wiring
