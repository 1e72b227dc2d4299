/*
 * Takes the Linux updater through a whole update: feed text is parsed into a release, a check
 * fetches that text, a download fetches and verifies the artefact, and an install swaps the
 * program file. The network tests talk to a local fake peer and the install tests work in a
 * scratch directory. A check has to come before a download, because the download takes the release
 * that the check returns. The CA file variable, the file-size limit and the SIGXFSZ handler belong
 * to the whole process, so a change to one of them reaches the tests that run later.
 */
#include "account/linux/release_updater.hpp"

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fakes/peers/release_feed.hpp"
#include "transcription/http.hpp"

namespace duz::account::linux {
namespace {

namespace fs = std::filesystem;
using settings::UpdateChannel;

// Set during static initialisation, before main runs the tests, so that clients made in a test can
// already find the fake peers' CA file. The bool carries no meaning; it gives the lambda a place
// to run.
const bool kTrustTestPeers = [] {
  ::setenv("DUZIVUROVERI_TEST_CA_FILE", fakes::trusted_test_ca_file().c_str(), 1);
  return true;
}();

// Binary mode and stream iterators keep the bytes exact, which the comparisons below need. A file
// that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A small program file of this machine to stand for the update.
std::string this_program() { return read_file("/usr/bin/true"); }

// Builds the channel's ordinary config with the fake feed's signing key, then points its URL at
// the fake peer. The running version is 0.1.5-alpha, so the 0.1.6 that the tests publish counts as
// newer.
UpdaterConfig config_for(const fakes::FakeReleaseFeed& feed, UpdateChannel channel = UpdateChannel::Stable) {
  auto config = build_updater(channel, feed.signer().public_key(), "0.1.5-alpha");
  EXPECT_TRUE(config);
  config->feed_url = feed.base_url() + fakes::kFeedPath;
  return *config;
}

// The process id keeps parallel test processes apart, and the counter does the same for
// directories within one process. The destructor uses the error_code overload because a throw from
// a destructor would end the program.
struct TempDir {
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("duz-release-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Counts direct children without descending; the tests use it to spot temporary files left
  // beside the program.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
  fs::path path;
};

// read_feed has three outcomes: an error, success without a release, and success with one. A
// version that the rule refuses, such as the running 0.1.5-alpha itself or a numbered nightly
// under the stable rule, is a success with nothing found, while a malformed feed or a missing
// platform is an error.
TEST(ReleaseFeed, FeedRows) {
  const std::string platform = platform_key();
  UpdaterConfig config;
  config.running_version = "0.1.5-alpha";
  config.rule = [](const Version& r, const Version& o) { return channel_version_comparator(UpdateChannel::Stable, r, o); };
  auto entry = [&](const std::string& version) {
    return json::dump({{"version", version}, {"platforms", {{platform, {{"url", "https://h/a"}, {"signature", "s"}}}}}});
  };
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> version;  // the release found
    const char* error;                   // when it fails
  };
  const std::vector<Row> rows = {
      {"newer", entry("0.1.6"), "0.1.6", nullptr},
      {"same", entry("0.1.5-alpha"), std::nullopt, nullptr},
      {"nightly on stable", entry("0.1.6-nightly.1"), std::nullopt, nullptr},
      {"bad version", entry("0.1"), std::nullopt, "the release feed's version is unusable"},
      {"no version", R"({"platforms":{}})", std::nullopt, "names no version"},
      {"no entry", json::dump({{"version", "0.1.6"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}),
       std::nullopt, "has no release for linux-"},
      {"no signature", json::dump({{"version", "0.1.6"}, {"platforms", {{platform, {{"url", "u"}}}}}}), std::nullopt,
       "lacks its url or signature"},
      {"not JSON", "<html>", std::nullopt, "not a JSON object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = read_feed(row.body, config, platform);
    if (row.error) {
      ASSERT_FALSE(result);
      // Errors are matched by substring, so the row for a missing platform can stop at "linux-"
      // and hold on any architecture.
      EXPECT_NE(result.error().find(row.error), std::string::npos) << result.error();
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->has_value(), row.version.has_value());
      if (*result) {
        EXPECT_EQ((*result)->version, *row.version);
      }
    }
  }
}

TEST(ReleaseUpdater, CheckDownloadAndVerifyOverTls) {
  fakes::FakeReleaseFeed feed;
  // Two literals, because a hex escape takes every hex digit that follows: in a single literal the
  // E of ELF would become part of the escape.
  const std::string artefact = "\x7f" "ELF the update";
  feed.publish("0.1.6", artefact);
  TempDir dir;
  ReleaseUpdater updater(dir.path / "duzivuroveri");
  WorkerStopFlag cancel;
  auto found = updater.check(config_for(feed), cancel);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.1.6");
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
  auto bytes = updater.download(**found, [&](std::uint64_t n, std::optional<std::uint64_t> t) { chunks.push_back({n, t}); },
                                cancel);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, artefact);
  ASSERT_FALSE(chunks.empty());
  // The first chunk already comes with the full size, here 15 bytes, so a percentage can be worked
  // out from the start.
  EXPECT_EQ(chunks.front().second, artefact.size());
  EXPECT_EQ(dir.entries(), 0u);  // nothing written by a download
}

// In every row the check succeeds and the download must then fail. The signed comment ties the
// bytes to a version: a build signed as 0.1.4 and offered as 0.1.6 is refused although its
// signature is genuine.
TEST(ReleaseUpdater, DowngradesAndForgeriesFailVerification) {
  struct Row {
    const char* name;
    std::function<void(fakes::FakeReleaseFeed&)> publish;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"an old signed build offered as new",
       [](fakes::FakeReleaseFeed& f) { f.publish("0.1.6", "old build", {}, "timestamp:1 version:0.1.4"); },
       "not for version 0.1.6"},
      {"no version in the comment", [](fakes::FakeReleaseFeed& f) { f.publish("0.1.6", "b", {}, "timestamp:1"); },
       "not for version 0.1.6"},
      {"bytes changed after signing",
       [](fakes::FakeReleaseFeed& f) {
         // The reply is replaced after publish, so the feed still carries the signature of "good"
         // while the peer serves "evil".
         f.publish("0.1.6", "good");
         f.peer().set_reply("GET", fakes::kArtefactPath, fakes::Reply::text(200, "evil", "application/octet-stream"));
       },
       "does not match"},
      {"a failed download", [](fakes::FakeReleaseFeed& f) {
         f.publish("0.1.6", "good");
         f.peer().set_reply("GET", fakes::kArtefactPath, fakes::Reply::json(404, "{}"));
       }, "answered 404 Not Found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakes::FakeReleaseFeed feed;
    row.publish(feed);
    // A path that should not exist: check and download get by without the program file.
    ReleaseUpdater updater("/nonexistent/duzivuroveri");
    WorkerStopFlag cancel;
    auto found = updater.check(config_for(feed), cancel);
    ASSERT_TRUE(found && *found);
    auto bytes = updater.download(**found, {}, cancel);
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().find(row.error), std::string::npos) << bytes.error();
  }
  // Another channel's key: the signature's key id does not match.
  fakes::FakeReleaseFeed feed;
  feed.publish("0.1.6", "x");
  auto config = config_for(feed);
  config.public_key = fakes::MinisignSigner().public_key();
  ReleaseUpdater updater("/nonexistent/duzivuroveri");
  auto found = updater.check(config, WorkerStopFlag());
  ASSERT_TRUE(found && *found);
  auto bytes = updater.download(**found, {}, WorkerStopFlag());
  ASSERT_FALSE(bytes);
  // One request for the feed and one for the artefact: the mismatch is found after the bytes were
  // asked for, and the download is not tried again.
  EXPECT_EQ(feed.peer().requests().size(), 2u);
}

// The refusals come first, while the old program is still in place, so its text can prove that a
// refused install changed nothing. The single directory entry shows that no temporary file stayed
// behind, after a refusal or a success.
TEST(ReleaseUpdater, InstallReplacesTheProgramFileOrLeavesItByteIdentical) {
  TempDir dir;
  const fs::path program = dir.path / "duzivuroveri";
  std::ofstream(program) << "the old program";
  fs::permissions(program, fs::perms(0755));
  ReleaseUpdater updater(program);
  Release release;

  auto not_elf = updater.install(release, "#!/bin/sh\necho hi\n");
  ASSERT_FALSE(not_elf);
  EXPECT_NE(not_elf.error().find("not a program file"), std::string::npos);
  std::string other_machine = this_program();
  other_machine[18] = static_cast<char>(0xB7);  // e_machine: AArch64 on x86-64 (or the reverse)
  // The field spans offsets 18 and 19, low byte first in a little-endian file, so both bytes are
  // set.
  other_machine[19] = 0;
  EXPECT_FALSE(updater.install(release, other_machine));
  EXPECT_EQ(read_file(program), "the old program");
  EXPECT_EQ(dir.entries(), 1u);

  // The marker makes the update differ from a plain copy of the system program, and bytes after
  // the ELF contents do not upset the header checks.
  const std::string update = this_program() + "marker";
  ASSERT_TRUE(updater.install(release, update));
  EXPECT_EQ(read_file(program), update);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(dir.entries(), 1u);
}

// A full file system, as the file-size limit makes it: the write fails, the program file is
// unchanged and no temporary file is left.
TEST(ReleaseUpdater, AFullFileSystemLeavesNoTrace) {
  TempDir dir;
  const fs::path program = dir.path / "duzivuroveri";
  std::ofstream(program) << "the old program";
  const std::string update = this_program();
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is ignored
  // the write fails with EFBIG instead, and the updater sees an ordinary write error.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Just the soft limit is lowered, so even an unprivileged process may raise it again.
  struct rlimit small = old_limit;
  // The copied program must be larger than 4096 bytes for the write to fail. The old program's 15
  // bytes are on disk before the limit applies.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto result = replace_program_file(program, update);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // Checked after the limit and the handler are back, because a failed ASSERT returns at once and
  // would leave both changed for later tests.
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("writing the update"), std::string::npos) << result.error();
  EXPECT_EQ(read_file(program), "the old program");
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(ReleaseUpdater, DownloadsAboveTheCapFail) {
  // The cap's mechanism on a small cap: an announced length above it, and a body without one.
  fakes::FakeHttpPeer peer({.keep_alive = true, .tls_self_signed = false, .tls_trusted = true});
  peer.set_reply("GET", "/big", fakes::Reply::text(200, std::string(5000, 'x'), "application/octet-stream"));
  auto client = ::duz::transcription::HttpClient::create();
  ASSERT_TRUE(client);
  ::duz::transcription::HttpRequest request;
  request.url = peer.base_url() + "/big";
  request.max_response_bytes = 4096;
  auto response = (*client)->send(request);
  // The cap may show as a failed send or as a response whose body broke off, so both count and the
  // reason comes from whichever there is. The body has 5000 bytes against a cap of 4096.
  ASSERT_TRUE(!response || response->body_error);
  std::string why = response ? *response->body_error : response.error();
  EXPECT_NE(why.find("larger than 4096 bytes"), std::string::npos) << why;
  EXPECT_EQ(kMaxDownloadBytes, 256ull * 1024 * 1024);
}

}  // namespace
}  // namespace duz::account::linux
