/*
 * Pins down which offered version counts as an update for a running one. Texts go through
 * parse_version into Version values, which are compared by SemVer precedence, by the channel's
 * rule or by plain difference; build_updater joins a rule with the channel's feed and key. The key
 * lookup also reads environment variables, which the whole process shares, so a test that sets
 * them has to unset them again.
 */
#include "account/updater_channel.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace duz::account {
namespace {

using settings::UpdateChannel;

// A text that does not parse is recorded as a failure and yields a default Version, so the
// remaining rows still run.
Version v(const char* text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(Version{});
}

// Stable refuses numbered nightlies, and nightly refuses everything else. Leaving a nightly for
// stable may step back one patch: from 1.3.2-nightly.5 the release 1.3.1 is an update although it
// ranks lower, but 1.3.0 is not. When the running version is no nightly, the nightly channel wants
// a higher major.minor.patch: 0.1.5-nightly.3 ranks above 0.1.5-alpha and is still refused.
TEST(UpdateChannels, ChannelRulesAndEdges) {
  struct Row {
    UpdateChannel channel;
    const char* running;
    const char* offered;
    bool update;
  };
  const auto S = UpdateChannel::Stable;
  const auto N = UpdateChannel::Nightly;
  const std::vector<Row> rows = {
      {S, "1.3.0", "1.4.0-nightly.7", false},
      {S, "1.3.0", "1.3.1", true},
      {S, "1.3.0", "1.3.0", false},
      {S, "1.3.0", "1.4.0-beta.1", true},
      {S, "1.3.0", "1.2.9", false},
      {S, "1.3.2-nightly.5", "1.3.1", true},
      {S, "1.3.2-nightly.5", "1.3.0", false},
      {S, "1.3.2-nightly.5", "1.4.0", true},
      {S, "1.3.0-nightly.5", "1.3.0", true},
      {S, "1.3.0-nightly.5", "1.2.9", false},
      {S, "1.3.0", "1.3.1-nightly", true},  // the bare word is no nightly: ranked by precedence
      {S, "1.3.1", "1.3.1-nightly", false},
      {S, "1.3.0", "1.3.0+build.7", false},  // build metadata never counts
      {N, "1.3.0", "1.3.0-nightly.9", false},
      {N, "1.3.0", "1.3.1-nightly.1", true},
      {N, "1.3.0", "1.3.1", false},
      {N, "0.1.5-alpha", "0.1.5-nightly.3", false},
      {N, "0.1.5-alpha", "0.1.6-nightly.1", true},
      {N, "1.3.1-nightly.1", "1.3.1-nightly.2", true},
      {N, "1.3.1-nightly.1", "1.3.1-nightly.1", false},
      {N, "1.3.1-nightly.9", "1.3.1-nightly.10", true},
      {N, "1.3.0", "1.4.0-nightly", false},
      {N, "1.3.1-nightly.2", "1.3.0-nightly.9", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.channel == S ? "stable " : "nightly ") + r.running + " -> " + r.offered);
    EXPECT_EQ(channel_version_comparator(r.channel, v(r.running), v(r.offered)), r.update);
  }
}

// Compares each pair in both orders and each version with itself, so the expected result is the
// order of the indexes. beta.2 before beta.11 and 2.0.0 before 10.0.0 would fail if numbers were
// compared as text.
TEST(UpdateChannels, SemVerPrecedenceList) {
  const std::vector<const char*> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.1",        "1.1.0",         "2.0.0",            "10.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(precedence(v(ascending[i]), v(ascending[j])), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_EQ(precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
}

// The last bad text starts with 2^64, one more than an unsigned 64-bit number can hold, so
// overflow has to be refused and not wrapped to 0.
TEST(UpdateChannels, VersionTexts) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "v1.2.3", "1.2.x",
                          "1.2.3+", "1.2.3-a_b", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  auto full = v("1.2.3-rc.1+sha.5");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.patch, 3u);
  EXPECT_EQ(full.pre, "rc.1");
  EXPECT_EQ(full.build, "sha.5");
  EXPECT_TRUE(v("1.0.0-nightly.0").is_nightly());
  EXPECT_FALSE(v("1.0.0-nightly").is_nightly());
}

// Unlike precedence, this rule counts build metadata and has no direction: 1.2.2 passes against a
// running 1.2.3 although it is older.
TEST(UpdateChannels, DiffersRuleCountsEveryPart) {
  EXPECT_FALSE(version_differs_comparator(v("1.2.3-a+b"), v("1.2.3-a+b")));
  EXPECT_TRUE(version_differs_comparator(v("1.2.3"), v("1.2.2")));
  EXPECT_TRUE(version_differs_comparator(v("1.2.3+b"), v("1.2.3+c")));
  EXPECT_TRUE(version_differs_comparator(v("1.2.3"), v("1.2.3-a")));
}

TEST(UpdateChannels, EachChannelHasItsFeedKeyAndRule) {
  auto stable = build_updater(UpdateChannel::Stable, "  stable-key\r\n", "0.1.5-alpha");
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->feed_url, "https://releases.velmora.app/voice/latest.json");
  EXPECT_EQ(stable->public_key, "stable-key");
  EXPECT_TRUE(stable->rule(v("1.0.0"), v("1.0.1")));
  EXPECT_FALSE(stable->rule(v("1.0.0"), v("1.0.1-nightly.1")));

  // Nightly ignores the key passed in, which serves stable, and takes its own.
  auto nightly = build_updater(UpdateChannel::Nightly, "stable-key", "0.1.5-alpha");
  ASSERT_TRUE(nightly);
  EXPECT_EQ(nightly->feed_url, "https://nightly.velmora.app/voice/latest.json");
  EXPECT_NE(nightly->public_key, "stable-key");
  EXPECT_EQ(nightly->public_key.size(), 152u);  // the build's key, trimmed
  EXPECT_TRUE(nightly->rule(v("1.0.0"), v("1.0.1-nightly.1")));
}

TEST(UpdateChannels, TestBuildsTakeTheChannelsKeysFromTheEnvironment) {
  ::setenv("DUZIVUROVERI_TEST_NIGHTLY_PUBKEY", "  nightly-test-key\r\n", 1);
  ::setenv("DUZIVUROVERI_TEST_STABLE_PUBKEY", "stable-test-key", 1);
  EXPECT_EQ(public_key_for(UpdateChannel::Nightly, "k"), "nightly-test-key");
  EXPECT_EQ(public_key_for(UpdateChannel::Stable, "k"), "stable-test-key");
  ::unsetenv("DUZIVUROVERI_TEST_NIGHTLY_PUBKEY");
  ::unsetenv("DUZIVUROVERI_TEST_STABLE_PUBKEY");
  // With the variable gone the argument counts again, so the environment is read at each call and
  // not just once.
  EXPECT_EQ(public_key_for(UpdateChannel::Stable, "k"), "k");
}

}  // namespace
}  // namespace duz::account
