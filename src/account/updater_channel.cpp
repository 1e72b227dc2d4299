/*
 * Parses and orders version texts, decides per channel whether an offered version counts as an
 * update, and assembles what an update check runs with. build_updater joins the parts: it picks
 * the feed URL and key for the channel and stores a rule that has captured the channel, so a
 * caller of the rule passes just the running and the offered version. The rule rests on
 * precedence, which compares the three core numbers first and the pre-release text after them.
 * Nothing is kept between calls, and parse and setup errors come back as text.
 */
#include "account/updater_channel.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

#include "account/build_settings.hpp"
#include "transcription/http.hpp"

namespace duz::account {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The result holds at least one part: an empty text gives one empty part, and "1..2" gives three
// with the middle one empty. check_identifiers relies on this to find empty identifiers. The parts
// are views into the caller's text and last no longer than it does.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

tl::expected<std::uint64_t, std::string> numeric_part(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return tl::unexpected(fmt::format("the {} version is not a number", what));
  if (s.size() > 1 && s.front() == '0') return tl::unexpected(fmt::format("the {} version has a leading zero", what));
  std::uint64_t v = 0;
  for (char c : s) {
    // Tests for overflow before multiplying, since the unsigned sum would wrap silently. With v at
    // 1844674407370955161, a next digit 5 still fits and gives UINT64_MAX, while a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
      return tl::unexpected(fmt::format("the {} version is too large", what));
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

tl::expected<void, std::string> check_identifiers(std::string_view s, bool pre) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return tl::unexpected(std::string("an empty identifier"));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) return tl::unexpected(std::string("an invalid character"));
    // In a pre-release "01" is refused, but "0" and "0a" pass. Build metadata may hold "01",
    // because it takes no part in the ordering.
    if (pre && id.size() > 1 && id.front() == '0' && is_digits(id)) {
      return tl::unexpected(std::string("a numeric identifier with a leading zero"));
    }
  }
  return {};
}

// Compares identifier by identifier, so "nightly.9" ranks below "nightly.10": both second parts
// are numbers and the shorter one is smaller. Comparing the whole texts would give the opposite
// order. The length test needs numbers without leading zeros, which parse_version ensures.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto x = split_dots(a);
  auto y = split_dots(b);
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    bool xn = is_digits(x[i]);
    bool yn = is_digits(y[i]);
    if (xn && yn) {
      // Numeric: a longer number (no leading zeros) is larger; else compare digit by digit.
      if (x[i].size() != y[i].size()) return x[i].size() <=> y[i].size();
      if (auto c = x[i].compare(y[i]); c != 0) return c <=> 0;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x[i].compare(y[i]); c != 0) {
      return c <=> 0;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: "nightly" is below
  // "nightly.1".
  return x.size() <=> y.size();
}

auto core_of(const Version& v) { return std::tuple(v.major, v.minor, v.patch); }

}  // namespace

bool Version::is_nightly() const { return pre.rfind("nightly.", 0) == 0; }

tl::expected<Version, std::string> parse_version(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return tl::unexpected(fmt::format("invalid version `{}`: {}", text, why));
  };
  Version v;
  std::string_view rest = text;
  // The build part is cut off before looking for a hyphen, because it may hold hyphens itself:
  // "1.2.3+a-b" has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    // "1.2.3+" fails here, as its empty build text splits into one empty identifier. In a parsed
    // version an empty field therefore means that the part was absent.
    if (auto ok = check_identifiers(v.build, false); !ok) return fail("build metadata holds " + ok.error());
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (auto ok = check_identifiers(v.pre, true); !ok) return fail("the pre-release holds " + ok.error());
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return fail("expected major.minor.patch");
  auto major = numeric_part(core[0], "major");
  if (!major) return fail(major.error());
  auto minor = numeric_part(core[1], "minor");
  if (!minor) return fail(minor.error());
  auto patch = numeric_part(core[2], "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = core_of(a) <=> core_of(b); c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

bool channel_version_comparator(settings::UpdateChannel channel, const Version& running, const Version& offered) {
  if (channel == settings::UpdateChannel::Stable) {
    // This shuts out nightlies alone; another pre-release such as "1.3.0-beta.1" goes on to the
    // comparison by precedence.
    if (offered.is_nightly()) return false;
    if (!running.is_nightly()) return precedence(offered, running) > 0;
    // A running nightly goes back to the stable line from one patch below its own on.
    auto floor = std::tuple(running.major, running.minor, running.patch == 0 ? 0 : running.patch - 1);
    // A running 1.5.3 nightly has the floor 1.5.2, so a stable 1.5.2 is accepted although it ranks
    // lower, and 1.5.1 is not. At patch 0 the floor stays at the running core, since subtracting
    // would wrap the unsigned number.
    return core_of(offered) >= floor;
  }
  if (!offered.is_nightly()) return false;
  if (running.is_nightly()) return precedence(offered, running) > 0;
  // From a stable version, a nightly must have a higher core: 1.5.0 takes 1.5.1-nightly.1 but not
  // 1.5.0-nightly.1.
  return core_of(offered) > core_of(running);
}

bool version_differs_comparator(const Version& running, const Version& offered) {
  return core_of(running) != core_of(offered) || running.pre != offered.pre || running.build != offered.build;
}

std::string feed_url_for(settings::UpdateChannel channel) {
  const char* host = channel == settings::UpdateChannel::Nightly ? build::kNightlyHost : build::kReleaseHost;
  return fmt::format("https://{}/voice/latest.json", host);
}

namespace {

std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string public_key_for(settings::UpdateChannel channel, std::string_view stable_key) {
  const bool nightly = channel == settings::UpdateChannel::Nightly;
#if DUZ_TEST_HOOKS
  const char* test_key = std::getenv(nightly ? "DUZIVUROVERI_TEST_NIGHTLY_PUBKEY" : "DUZIVUROVERI_TEST_STABLE_PUBKEY");
  if (test_key && *test_key) return trimmed(test_key);
#endif
  // The nightly channel ignores stable_key and takes the key built into the program.
  return trimmed(nightly ? std::string_view(build::kNightlyPubkey) : stable_key);
}

tl::expected<UpdaterConfig, std::string> build_updater(settings::UpdateChannel channel, std::string_view stable_key,
                                                       std::string running_version) {
  UpdaterConfig config;
  config.channel = channel;
  config.feed_url = feed_url_for(channel);
  if (!transcription::is_https_or_loopback(config.feed_url)) return tl::unexpected(std::string("the feed URLs are constants"));
  config.public_key = public_key_for(channel, stable_key);
  // The key is already trimmed, so one made up of white space counts as missing too.
  if (config.public_key.empty()) return tl::unexpected(std::string("no public key is configured for this channel"));
  config.running_version = std::move(running_version);
  // The channel is captured by value because the rule outlives this call.
  config.rule = [channel](const Version& running, const Version& offered) {
    return channel_version_comparator(channel, running, offered);
  };
  return config;
}

}  // namespace duz::account
