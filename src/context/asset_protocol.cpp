/*
 * Turns the path of a page request into a complete response taken from an asset source.
 * serve_request normalises the path into a table key, tries that key and its fallbacks in order,
 * and derives the content type from the key that answered. For HTML it then asks the same source
 * for that key's hashes and merges them into the caller's policy. No state is kept between
 * requests.
 */
#include "context/asset_protocol.hpp"

#include <array>
#include <utility>

#include "context/security_policy.hpp"
#include "util/log.hpp"

namespace duz::context {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// One trailing slash goes before decoding, so "docs/a%20b/" becomes "/docs/a b". An escape that is
// cut short or holds a non-hex digit is copied as it stands.
std::string normalize_request_path(std::string_view url_path) {
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(url_path.size() + 1);
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    if (url_path[i] == '%' && i + 2 < url_path.size()) {
      int hi = hex_value(url_path[i + 1]);
      int lo = hex_value(url_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    decoded += url_path[i];
  }
  if (decoded.empty() || decoded == "/") return "/index.html";
  if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return decoded;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  // The dot is part of the compared tail, so ".mjs" is not taken for ".js"; case matters.
  // serve_request tests for exactly "text/html", so changing that entry's spelling would leave
  // pages without a policy.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(path, ext)) return type;
  }
  return "application/octet-stream";
}

tl::expected<AssetResponse, std::string> serve_request(const AssetSource& source, std::string_view url_path,
                                                       std::string_view policy) {
  const std::string path = normalize_request_path(url_path);
  // The entry page comes last, so an unknown path is answered with it, and the error below needs
  // "/index.html" to fail as well.
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "/index.html"};
  std::optional<std::vector<std::uint8_t>> body;
  std::size_t hit = 0;
  for (; hit < candidates.size(); ++hit) {
    body = source.lookup(candidates[hit]);
    if (body) break;
    if (hit + 1 < candidates.size()) {
      DUZ_DEBUG(kAssetsTarget, "asset `{}` not found; fallback to {}", candidates[hit], candidates[hit + 1]);
    }
  }
  if (!body) {
    DUZ_ERROR(kAssetsTarget, "asset not found: {}", path);
    return tl::unexpected("asset not found: " + path);
  }
  AssetResponse response;
  response.path = candidates[hit];
  response.content_type = std::string(content_type_for(response.path));
  response.body = std::move(*body);
  if (response.content_type == "text/html") {
    // Page hashes are stored under the table key, so the lookup needs the candidate that answered,
    // not the requested path.
    const auto hashes = source.script_hashes_for(response.path);
    response.security_policy = policy_with_hashes(policy, hashes);
  }
  return response;
}

}  // namespace duz::context
