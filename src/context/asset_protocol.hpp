#pragma once
// How a page request of a web view is answered from the asset source: the request path is
// normalised, looked up with the entry-page fallbacks, typed, and an HTML page gets the
// security policy with its hashes. The page host (the window framework) calls `serve_request`
// for every request of its page scheme.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "context/asset_table.hpp"

namespace duz::context {

struct AssetResponse {
  std::string path;  // the table key that answered
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> security_policy;  // HTML pages only
};

// "/" dropped at the end once, percent-escapes decoded, a leading "/" ensured; "" → "/index.html".
std::string normalize_request_path(std::string_view url_path);

// The content type of a file by its extension.
std::string_view content_type_for(std::string_view path);

// The file for `url_path` (the path part of the request's address), falling back to
// path + ".html", path + "/index.html" and "/index.html". Fails with "asset not found: <path>".
tl::expected<AssetResponse, std::string> serve_request(const AssetSource& source, std::string_view url_path,
                                                       std::string_view policy);

}  // namespace duz::context
