/*
 * Builds a content security policy as a list of directives, each a name with its sources, and
 * writes it out as one string. The two fixed policies go from base_directives straight to join,
 * while policy_with_hashes takes a policy text apart with split, adds the hashes and joins it
 * again. Nothing is kept between calls.
 */
#include "context/security_policy.hpp"

#include <utility>
#include <vector>

#include "context/build_settings.hpp"

namespace duz::context {

namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

// Development only widens the policy: it adds inline scripts, web sockets and localhost on every
// port, and drops nothing that production allows.
std::vector<Directive> base_directives(bool development) {
  std::vector<std::string> script{"'self'"};
  if (development) script.emplace_back("'unsafe-inline'");
  std::vector<std::string> connect{"'self'", "ipc:", std::string(kIpcOrigin)};
  if (development) {
    connect.emplace_back("ws:");
    connect.emplace_back("http://localhost:*");
  }
  connect.emplace_back(build::kAccountOrigin);
  connect.emplace_back(build::kCrashIngestHost);
  connect.emplace_back(build::kCrashIngestHostUs);
  return {
      {"default-src", {"'self'"}},
      {"script-src", std::move(script)},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "asset:", std::string(kAssetOrigin)}},
      {"connect-src", std::move(connect)},
  };
}

std::string join(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Runs of spaces and empty parts vanish: "a  b;; c" gives a with the source b, then c with none.
// Only the space character separates words.
std::vector<Directive> split(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    Directive d;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      std::size_t j = i;
      while (j < part.size() && part[j] != ' ') ++j;
      if (j > i) {
        if (d.first.empty()) d.first = std::string(part.substr(i, j - i));
        else d.second.emplace_back(part.substr(i, j - i));
      }
      i = j;
    }
    if (!d.first.empty()) out.push_back(std::move(d));
  }
  return out;
}

// The first directive of that name takes the source. A newly added one holds this source alone,
// and by the CSP standard it then replaces default-src for its kind instead of extending it.
void append_source(std::vector<Directive>& directives, std::string_view name, std::string_view source) {
  for (auto& d : directives) {
    if (d.first == name) {
      d.second.emplace_back(source);
      return;
    }
  }
  directives.push_back({std::string(name), {std::string(source)}});
}

}  // namespace

std::string production_policy() { return join(base_directives(false)); }
std::string development_policy() { return join(base_directives(true)); }

std::string policy_with_hashes(std::string_view policy, std::span<const CspHashEntry> hashes) {
  auto directives = split(policy);
  // A source is appended as it stands, so it must already carry its quotes. Browsers that support
  // hashes ignore 'unsafe-inline' in a directive that holds one.
  for (const auto& h : hashes) {
    append_source(directives, h.kind == CspHashKind::Script ? "script-src" : "style-src", h.source);
  }
  return join(directives);
}

}  // namespace duz::context
