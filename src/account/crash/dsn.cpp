/*
 * Splits a DSN into its parts, builds the address that envelopes are posted to, and decides
 * whether a DSN may be used. parse_dsn leaves the URL to libcurl's parser and then takes the path
 * apart itself. It checks only that the key, project and host are present; the scheme and host are
 * judged by is_allowed_dsn. That comparison is by bytes, so the suffixes given to it must be
 * lower-case like the parsed host.
 */
#include "account/crash/dsn.hpp"

#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>

namespace duz::account::crash {

namespace {

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  // Copied before curl_free, because libcurl allocated the text and it is gone after that call.
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}{}/api/{}/envelope/", scheme, host, port ? ":" + *port : std::string(), path_prefix,
                     project_id);
}

tl::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  CURLU* url = curl_url();
  if (url == nullptr) return tl::unexpected(std::string("the URL parser could not start"));
  std::string owned(text);
  CURLUcode parsed = curl_url_set(url, CURLUPART_URL, owned.c_str(), 0);
  if (parsed != CURLUE_OK) {
    curl_url_cleanup(url);
    return tl::unexpected(fmt::format("not a URL: {}", curl_url_strerror(parsed)));
  }
  Dsn dsn;
  dsn.scheme = url_part(url, CURLUPART_SCHEME).value_or("");
  dsn.public_key = url_part(url, CURLUPART_USER).value_or("");
  dsn.host = url_part(url, CURLUPART_HOST).value_or("");
  dsn.port = url_part(url, CURLUPART_PORT);
  std::string path = url_part(url, CURLUPART_PATH).value_or("/");
  curl_url_cleanup(url);

  std::transform(dsn.host.begin(), dsn.host.end(), dsn.host.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // With "/relay/42/" the trailing slash is already gone, so the last slash gives project "42" and
  // prefix "/relay". "/42" gives an empty prefix, and "/" an empty project, which is refused
  // below.
  std::size_t slash = path.rfind('/');
  dsn.project_id = slash == std::string::npos ? path : path.substr(slash + 1);
  dsn.path_prefix = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (dsn.public_key.empty()) return tl::unexpected(std::string("the DSN names no public key"));
  if (dsn.project_id.empty()) return tl::unexpected(std::string("the DSN names no project"));
  if (dsn.host.empty()) return tl::unexpected(std::string("the DSN names no host"));
  return dsn;
}

std::string ingest_suffix_of(std::string_view host_pattern) {
  if (auto scheme = host_pattern.find("://"); scheme != std::string_view::npos) host_pattern.remove_prefix(scheme + 3);
  if (!host_pattern.empty() && host_pattern.front() == '*') host_pattern.remove_prefix(1);
  while (!host_pattern.empty() && host_pattern.back() == '/') host_pattern.remove_suffix(1);
  return std::string(host_pattern);
}

bool is_allowed_dsn(const Dsn& dsn, const std::vector<std::string>& suffixes) {
  if (dsn.scheme != "https") return false;
  return std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& suffix) {
    // The size test must come first: for a host shorter than the suffix the subtraction would
    // wrap. Host "a.b.io" (6) with ".b.io" (5) is compared from position 1. An empty suffix would
    // match every host, so it is passed over.
    return !suffix.empty() && dsn.host.size() >= suffix.size() &&
           dsn.host.compare(dsn.host.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

}  // namespace duz::account::crash
