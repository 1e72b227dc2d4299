#pragma once
// The crash-report intake address (DSN): "https://<key>@<host>[:port]/<project>", read with
// libcurl's URL parser. The host is lower-cased (the parser keeps its case), and the key and
// the project id are required.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace duz::account::crash {

struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // lower-case
  std::optional<std::string> port;
  std::string path_prefix;  // before the project id, without the trailing slash
  std::string project_id;

  // "https://{host}[:port]{prefix}/api/{project}/envelope/"
  std::string envelope_url() const;
};

tl::expected<Dsn, std::string> parse_dsn(std::string_view text);

// The host suffixes a DSN's host must end with: each build setting is a host pattern such as
// "https://*.ingest.sentry.io", whose suffix is ".ingest.sentry.io".
std::string ingest_suffix_of(std::string_view host_pattern);

// https, and a host ending with one of the suffixes (byte for byte, the leading dot included).
bool is_allowed_dsn(const Dsn& dsn, const std::vector<std::string>& suffixes);

}  // namespace duz::account::crash
