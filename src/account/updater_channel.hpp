#pragma once
// Update channels and version rules: the stable and nightly feeds with their keys, SemVer 2.0.0
// versions and precedence, the channel's rule of which release counts as an update, and the
// updater configuration built for a channel.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "settings/config.hpp"

namespace duz::account {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none

  bool is_nightly() const;  // a pre-release beginning with "nightly."
};

// SemVer 2.0.0 text (no leading "v", no leading zeros in numeric parts).
tl::expected<Version, std::string> parse_version(std::string_view text);
// Precedence: core, then pre-release (none above any); build metadata never counts.
std::strong_ordering precedence(const Version& a, const Version& b);

// Whether `offered` counts as an update of `running` on `channel`.
bool channel_version_comparator(settings::UpdateChannel channel, const Version& running, const Version& offered);
// True unless both are equal in every part, build metadata included.
bool version_differs_comparator(const Version& running, const Version& offered);

using VersionRule = std::function<bool(const Version& running, const Version& offered)>;

// What one check pass (and the installation of its offer) runs with.
struct UpdaterConfig {
  settings::UpdateChannel channel = settings::UpdateChannel::Stable;
  std::string feed_url;
  std::string public_key;  // the Base64 of a minisign public-key file, trimmed
  std::string running_version;
  VersionRule rule;
};

// "https://{host}/voice/latest.json"
std::string feed_url_for(settings::UpdateChannel channel);
// The channel's key: the build's, or in test builds DUZIVUROVERI_TEST_STABLE_PUBKEY or
// DUZIVUROVERI_TEST_NIGHTLY_PUBKEY when set; trimmed of surrounding white space.
std::string public_key_for(settings::UpdateChannel channel, std::string_view stable_key);

// `stable_key`: the application context's updater key. The error is the builder's text.
tl::expected<UpdaterConfig, std::string> build_updater(settings::UpdateChannel channel, std::string_view stable_key,
                                                       std::string running_version);

}  // namespace duz::account
