// The local model catalogue and its download against a loopback model repository: paced,
// chunked, cut, oversized and redirected replies, a stalled one on the fake clock, a disk that
// fills up, a link planted at the temporary name, two downloads of one model at once and a
// delete during one; and the list and delete bodies on a models folder.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "fakes/peers/http_peer.hpp"
#include "transcription/models.hpp"

namespace duz::transcription {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHttpPeer;
using fakes::Reply;
using json::Json;
using namespace std::chrono_literals;

// Path the peer sees for "tiny.en": Repository sets the base address to end in "/models/" and the
// downloader appends the catalogue's file name. Replies for that model must be registered under
// exactly this path.
constexpr const char* kTinyPath = "/models/ggml-tiny.en.bin";

// Only reserves a name; the folder itself is not created. Tests rely on that to show that a
// download creates its folder and that listing does not, so a test that needs the folder
// beforehand calls create_directories itself.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("duz-models-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, also when the folder was never
    // created.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as "", the same as an empty one, so a caller that must tell
// them apart checks for existence first.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A compact view of one progress event: "downloading 3/10 30.0" ("-" for null).
std::string summary(const DownloadProgress& p) {
  // No percentage exists for an unknown or a zero total, so both end in "-": "3/- -" and "0/0 -".
  auto percent = download_percent(p.downloaded_bytes, p.total_bytes);
  std::ostringstream out;
  out << p.status << " " << p.downloaded_bytes << "/" << (p.total_bytes ? std::to_string(*p.total_bytes) : "-") << " "
      << (percent ? json::dump(json::f32(*percent)) : "-");
  return out.str();
}

struct Outcome {
  tl::expected<Json, std::string> answer;
  std::vector<std::string> events;
};

// Runs one download to its end on the calling thread and keeps its progress events in order of
// arrival. The callback refers to locals of this function, so it must not be called once
// download() has returned. The lock keeps the vector whole whichever thread reports.
Outcome fetch(ModelDownloader& downloader, const fs::path& dir, std::string_view id) {
  std::mutex mutex;
  std::vector<std::string> events;
  auto answer = downloader.download(dir, id, [&](const DownloadProgress& p) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(p.model_id, id);
    events.push_back(summary(p));
  });
  return {std::move(answer), std::move(events)};
}

// The catalogue's megabyte shrunk to 16 KiB: "tiny.en" may then be 2 × 75 × 16 KiB.
constexpr std::uint64_t kSmallMegabyte = 16 * 1024;
// 2 × 75 × 16,384 = 2,457,600 bytes, small enough to send a body on either side of the limit
// within a test.
constexpr std::uint64_t kTinyLimit = 2 * 75 * kSmallMegabyte;

// Member order matters: the downloader's initializer reads the peer's address and the clock, so
// both must be built before it. Destruction runs the other way, so the downloader goes while its
// peer still exists.
struct Repository {
  FakeHttpPeer peer;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ModelDownloader downloader{[&] {
    ModelDownloadOptions options;
    options.base_url = peer.base_url() + "/models/";
    // The peer speaks plain http, which the downloader refuses without this option.
    options.allow_loopback_http = true;
    options.clock = clock;
    options.megabyte = kSmallMegabyte;
    return options;
  }()};
};

// Sorted because directory iteration has no fixed order. The iterator throws for a missing folder,
// so an empty result also shows that the folder exists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` on a thread of its own, in a private mount namespace where a tmpfs of `bytes`
// is mounted at `dir` (created first). Answers why it could not, when mounting is not allowed.
std::optional<std::string> on_small_disk(const fs::path& dir, std::size_t bytes, const std::function<void()>& body) {
  fs::create_directories(dir);
  std::optional<std::string> why;
  // unshare() changes the namespace of the calling thread only, hence the separate thread. It is
  // joined before returning, so `why` and whatever `body` refers to outlive it. Files that `body`
  // wants on the small disk must be written by this thread or one it starts, because other threads
  // see the folder without the tmpfs.
  std::thread([&] {
    // The namespace is this thread's alone: the rest of the test process keeps the real one.
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // A new mount namespace inherits how mounts propagate. Making the whole tree private first
    // keeps the tmpfs from also appearing in the namespace of the rest of the system when "/" is
    // shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + std::to_string(bytes)).c_str()) != 0) {
      why = std::string("mount: ") + std::strerror(errno);
      return;
    }
    body();
    ::umount2(dir.c_str(), MNT_DETACH);
  }).join();
  // Empty when `body` was run; otherwise the text names the call that failed and the system's
  // reason.
  return why;
}

TEST(ModelCatalogue, SixRowsAndExactIds) {
  std::vector<std::string> ids;
  for (const auto& e : model_catalogue()) ids.push_back(std::string(e.id));
  EXPECT_EQ(ids, (std::vector<std::string>{"tiny.en", "base.en", "small.en", "medium.en", "large-v3", "distil-large-v3"}));
  EXPECT_EQ(model_url(*find_model("large-v3").value(), "https://example.org/repo/"), "https://example.org/repo/ggml-large-v3.bin");
  EXPECT_EQ(download_file("/m", *find_model("tiny.en").value()), fs::path("/m/ggml-tiny.en.download"));
  EXPECT_EQ(find_model("tiny").error(), "Unknown local model 'tiny'");
  EXPECT_EQ(find_model("Tiny.en").error(), "Unknown local model 'Tiny.en'");
  // More bytes than announced is capped at 100 rather than shown as 150.
  EXPECT_EQ(download_percent(150, 100), 100.0f);
  // Compared exactly, so the expected value repeats the float arithmetic in the same order: divide
  // first, then multiply.
  EXPECT_EQ(download_percent(1, 3).value(), 1.0f / 3.0f * 100.0f);
  EXPECT_FALSE(download_percent(0, 0));
  EXPECT_FALSE(download_percent(5, std::nullopt));
}

// Each row scripts the peer's replies and states the answer, the files left on disk and the number
// of requests. Checks on the progress events follow from whether the row succeeded.
TEST(ModelDownload, RepliesOfTheRepository) {
  const std::string kib64(64 * 1024, 'm');
  // Rows are brace-initialized, so field order matters and omitted trailing fields take their
  // defaults: no temporary file left and one request.
  struct Case {
    std::string name;
    std::string id;
    std::vector<Reply> replies;  // queued for the tiny model's address
    std::string expected;        // "ok" or the error text ("*" matches any text after it)
    std::vector<std::string> events;  // empty with `any_events`: only the first and last are checked
    std::string model_bytes;     // the model file afterwards ("<none>" when absent)
    bool temporary_left = false;
    std::size_t requests = 1;
  };
  auto paced = Reply::streamed({kib64, kib64, kib64}, 5ms);
  auto chunked = Reply::streamed({"abc", "defg", "hi"}, 2ms, /*chunked=*/true);
  auto cut = Reply::streamed({kib64}, 0ms);
  // Announces 196,608 bytes but sends 65,536, so the body ends before its length is reached.
  cut.announced_length = 3 * kib64.size();
  auto chunked_cut = Reply::streamed({"abc", "defg"}, 2ms, /*chunked=*/true);
  chunked_cut.cut = true;
  auto empty = Reply::text(200, "", "application/octet-stream");
  // A server that sends far more than the model can be (a 1 GiB body for the 75 MB model).
  auto oversize_chunked = Reply::streamed(std::vector<std::string>(12, std::string(256 * 1024, 'o')), 0ms, true);
  // One byte over, 2,457,601, and already visible in the announced length. The chunked body above
  // has 12 × 256 KiB = 3,145,728 bytes and no announced length, so there the excess shows only as
  // bytes are counted.
  auto oversize_announced = Reply::text(200, std::string(kTinyLimit + 1, 'o'), "application/octet-stream");
  auto at_limit = Reply::text(200, std::string(kTinyLimit, 'l'), "application/octet-stream");
  // The limit in the text follows the shrunken megabyte, while "75 MB" is the catalogue's own
  // figure and stays as it is.
  const std::string too_large = "Failed while downloading model: more than " + std::to_string(kTinyLimit) +
                                " bytes, twice the 75 MB of Tiny (English)";
  // The address redirects to itself. Ten redirects are followed and the eleventh reply is refused,
  // which makes eleven requests.
  std::vector<Reply> loop(11, Reply::redirect(302, kTinyPath));
  const std::vector<Case> cases = {
      {"an id not in the catalogue", "tiny", {}, "Unknown local model 'tiny'", {}, "<none>", false, 0},
      {"letter case counts", "Tiny.en", {}, "Unknown local model 'Tiny.en'", {}, "<none>", false, 0},
      {"404", "tiny.en", {Reply::text(404, "no such file")}, "Model download failed (404 Not Found): Tiny (English)", {},
       "<none>"},
      {"paced with a length: an event per chunk, then complete", "tiny.en", {paced}, "ok", {}, kib64 + kib64 + kib64},
      {"chunked without a length", "tiny.en", {chunked}, "ok", {}, "abcdefghi"},
      {"an empty body of length 0", "tiny.en", {empty}, "ok", {"downloading 0/0 -", "complete 0/0 -"}, ""},
      {"cut short of its length", "tiny.en", {cut}, "Failed while downloading model: *", {}, "<none>"},
      {"chunked without its last chunk", "tiny.en", {chunked_cut}, "Failed while downloading model: *", {}, "<none>"},
      {"a chunked body past twice the catalogue size", "tiny.en", {oversize_chunked}, too_large, {}, "<none>"},
      {"a length announced past it", "tiny.en", {oversize_announced}, too_large, {}, "<none>"},
      {"a body of exactly the limit", "tiny.en", {at_limit}, "ok", {}, std::string(kTinyLimit, 'l')},
      {"a redirect on the repository", "tiny.en", {Reply::redirect(302, "/mirror/ggml-tiny.en.bin")}, "ok", {}, "mirrored",
       false, 2},
      {"a redirect to plain http elsewhere", "tiny.en", {Reply::redirect(301, "http://models.example/ggml-tiny.en.bin")},
       "Failed to download model: redirect to http://models.example/ggml-tiny.en.bin refused: not https", {}, "<none>"},
      {"a redirect of another scheme", "tiny.en", {Reply::redirect(307, "ftp://models.example/ggml-tiny.en.bin")},
       "Failed to download model: redirect to ftp://models.example/ggml-tiny.en.bin refused: not https", {}, "<none>"},
      {"more than ten redirects", "tiny.en", loop, "Failed to download model: more than 10 redirects", {}, "<none>", false,
       11},
      {"a connection closed without an answer", "tiny.en", {Reply::dropped()}, "Failed to download model: *", {}, "<none>"},
  };
  // A new peer and folder for each row, so request counts and leftover files cannot carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    TempDir dir;
    for (const auto& r : c.replies) repo.peer.queue("GET", kTinyPath, r);
    // Registered for every row, but only the row that redirects there asks for it. That row counts
    // two requests.
    repo.peer.set_reply("GET", "/mirror/ggml-tiny.en.bin", Reply::text(200, "mirrored", "application/octet-stream"));
    auto out = fetch(repo.downloader, dir.path(), c.id);
    std::string got = out.answer ? "ok" : out.answer.error();
    // The text after the "*" depends on the system or network library, so only the part before it
    // is compared. Something must still follow, so that a failure without a reason does not pass.
    if (!c.expected.empty() && c.expected.back() == '*') {
      EXPECT_EQ(got.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1)) << got;
      EXPECT_GT(got.size(), c.expected.size() - 1);
    } else {
      EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(repo.peer.request_count(), c.requests);
    const fs::path model = dir.path() / "ggml-tiny.en.bin";
    const std::string model_bytes = fs::exists(model) ? read_file(model) : "<none>";
    // Compared as a bool because EXPECT_EQ would print bodies of up to 2.4 MB on failure. The
    // message gives the size and the first 40 bytes instead.
    EXPECT_TRUE(model_bytes == c.model_bytes)
        << "the model file holds " << model_bytes.size() << " bytes: " << model_bytes.substr(0, 40);
    // False in every row: the temporary file is gone after a success and after each kind of
    // failure.
    EXPECT_EQ(fs::exists(dir.path() / "ggml-tiny.en.download"), c.temporary_left);
    if (c.requests > 0) {
      EXPECT_TRUE(fs::is_directory(dir.path()));
    }
    if (!c.events.empty()) {
      EXPECT_EQ(out.events, c.events);
    }
    if (out.answer) {
      // Compared as text, so the order of the keys is checked along with their values.
      EXPECT_EQ(out.answer->dump(), R"j({"id":"tiny.en","label":"Tiny (English)","filename":"ggml-tiny.en.bin",)j"
                                    R"j("size_mb":75,"downloaded":true,"path":")j" + model.string() + R"("})");
      // Stops the test here if events are missing, since front() and back() below need a non-empty
      // list. A transfer gives at least an opening event and a "complete".
      ASSERT_GE(out.events.size(), 2u);
      const std::string size = std::to_string(c.model_bytes.size());
      // Only a reply sent in pieces with chunked framing lacks a length; one made by Reply::text
      // has no pieces. The paced row thus opens with "downloading 0/196608 0.0" and the chunked
      // one with "downloading 0/- -".
      const bool has_length = c.replies.front().pieces.empty() || !c.replies.front().chunked;
      EXPECT_EQ(out.events.front(), "downloading 0/" + std::string(has_length ? size : "-") +
                                        (has_length && !c.model_bytes.empty() ? " 0.0" : " -"));
      // The total is known at the end even when none was announced: the chunked row closes with
      // "complete 9/9 100.0".
      EXPECT_EQ(out.events.back(), "complete " + size + "/" + size + (c.model_bytes.empty() ? " -" : " 100.0"));
      // How many events lie between depends on how the bytes arrive, so only their form is
      // checked.
      for (std::size_t i = 1; i + 1 < out.events.size(); ++i) {
        EXPECT_EQ(out.events[i].rfind("downloading ", 0), 0u) << out.events[i];
        if (!has_length) {
          EXPECT_NE(out.events[i].find("/- -"), std::string::npos) << out.events[i];
        }
      }
    } else {
      for (const auto& e : out.events) EXPECT_EQ(e.rfind("downloading", 0), 0u) << "no complete after a failure: " << e;
    }
  }
}

// A file under the model's name is enough: its content and size are not compared with the
// catalogue. The single event says 1/1 although the file holds 17 bytes, and the repository is not
// contacted.
TEST(ModelDownload, APresentModelIsNotFetchedAndCompletesOnce) {
  Repository repo;
  TempDir dir;
  fs::create_directories(dir.path());
  std::ofstream(dir.path() / "ggml-base.en.bin") << "whatever it holds";
  auto out = fetch(repo.downloader, dir.path(), "base.en");
  ASSERT_TRUE(out.answer) << out.answer.error();
  EXPECT_EQ(out.answer->at("downloaded"), true);
  EXPECT_EQ(out.answer->at("path"), (dir.path() / "ggml-base.en.bin").string());
  EXPECT_EQ(out.events, (std::vector<std::string>{"complete 1/1 100.0"}));
  EXPECT_EQ(repo.peer.request_count(), 0u);
}

// The options leave loopback http at its default, so the peer's own address is refused before a
// connection is made, as the count of 0 requests shows.
TEST(ModelDownload, OnlyHttpsUnlessLoopbackPeersAreAllowed) {
  FakeHttpPeer peer;
  TempDir dir;
  ModelDownloadOptions options;
  options.base_url = peer.base_url() + "/models/";
  ModelDownloader strict(options);
  auto out = fetch(strict, dir.path(), "tiny.en");
  EXPECT_EQ(out.answer.error(), "Failed to download model: " + peer.base_url() + kTinyPath + " refused: not https");
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(ModelDownload, AMinuteWithoutAByteEndsIt) {
  Repository repo;
  TempDir dir;
  // One whole buffer arrives (and is reported), then nothing.
  auto stalled = Reply::streamed({std::string(kDownloadBufferSize, 's')});
  // Three more buffers stay owed, so the downloader keeps waiting for data after the first one.
  stalled.announced_length = 4 * kDownloadBufferSize;
  stalled.hold = true;
  repo.peer.queue("GET", kTinyPath, stalled);
  std::promise<void> first_chunk;
  std::atomic<bool> told{false};
  auto running = std::async(std::launch::async, [&] {
    return repo.downloader.download(dir.path(), "tiny.en", [&](const DownloadProgress& p) {
      // The opening event has 0 bytes and is passed over. The exchange lets only one event set the
      // promise, since a second set_value would throw.
      if (p.downloaded_bytes > 0 && !told.exchange(true)) first_chunk.set_value();
    });
  });
  // The clock may move only after the chunk has been reported; otherwise part of the 59 s could
  // pass before the last byte and the stall would be measured from a later moment.
  ASSERT_EQ(first_chunk.get_future().wait_for(5s), std::future_status::ready);
  repo.clock->advance(59s);
  // A real pause of 300 ms gives a premature time-out the chance to show. The next second brings
  // the fake clock to exactly 60 s, which is enough.
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout) << "59 s is not yet a stall";
  repo.clock->advance(1s);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get().error(), "Failed while downloading model: no data received for 60 s");
  EXPECT_TRUE(names_in(dir.path()).empty()) << "neither the partial file nor a model is left";
  repo.peer.stop();
}

TEST(ModelDownload, ADiskThatFillsUpGetsItsSpaceBack) {
  Repository repo;
  TempDir dir;
  // 8 × 256 KiB = 2,097,152 bytes: twice the 1 MiB disk, yet under the limit of 2,457,600, so the
  // full disk ends the download and not the size check.
  repo.peer.set_reply("GET", kTinyPath, Reply::streamed(std::vector<std::string>(8, std::string(256 * 1024, 'd'))));
  const fs::path disk = dir.path() / "disk";
  auto why = on_small_disk(disk, 1024 * 1024, [&] {
    const fs::path models = disk / "models";
    auto out = fetch(repo.downloader, models, "tiny.en");
    // An ASSERT inside this lambda leaves only the lambda; the disk is still unmounted and the
    // thread joined.
    ASSERT_FALSE(out.answer);
    EXPECT_EQ(out.answer.error(), "Failed to write model file: No space left on device");
    EXPECT_TRUE(names_in(models).empty()) << "the partial file is removed";
    struct statvfs fs_stat {};
    ASSERT_EQ(::statvfs(disk.c_str(), &fs_stat), 0);
    // Removing the name is not enough for this: a deleted file keeps its blocks while a descriptor
    // is open, so the file must also have been closed.
    EXPECT_EQ(fs_stat.f_bfree, fs_stat.f_blocks) << "the disk is as empty as before";
    // What the program writes next (its settings) fits again.
    std::ofstream(disk / "config.json") << std::string(512 * 1024, 'c');
    EXPECT_EQ(fs::file_size(disk / "config.json"), 512u * 1024u);
  });
  // Creating a mount namespace needs privileges that many test environments do not grant, so the
  // test is skipped there rather than failed.
  if (why) GTEST_SKIP() << "no private tmpfs here (" << *why << ")";
}

TEST(ModelDownload, ALinkPlantedAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case& c : {Case{"a link to a file of the user", true}, Case{"a dangling link", false}}) {
    SCOPED_TRACE(c.name);
    Repository repo;
    TempDir dir;
    repo.peer.set_reply("GET", kTinyPath, Reply::text(200, "model bytes", "application/octet-stream"));
    const fs::path models = dir.path() / "models";
    const fs::path victim = dir.path() / "victim.txt";
    fs::create_directories(models);
    if (c.target_exists) std::ofstream(victim) << "keep me";
    // The first argument is the target and the second the link, so the temporary name now points
    // at the victim file.
    fs::create_symlink(victim, models / "ggml-tiny.en.download");

    auto out = fetch(repo.downloader, models, "tiny.en");
    ASSERT_TRUE(out.answer) << out.answer.error();
    const fs::path model = models / "ggml-tiny.en.bin";
    // symlink_status looks at the entry itself. A plain is_regular_file(model) would follow a link
    // and also accept one that leads to a file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(model))) << "the model is a file, not the planted link";
    EXPECT_EQ(read_file(model), "model bytes");
    if (c.target_exists) {
      EXPECT_EQ(read_file(victim), "keep me");
    } else {
      // Opening a dangling link for writing would create its target, so a victim file that now
      // exists would mean that the link was followed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "nothing is created at the link's target";
    }
    EXPECT_EQ(names_in(models), std::vector<std::string>{"ggml-tiny.en.bin"});
  }
}

TEST(ModelDownload, ADeleteDuringADownloadCancelsItAndLeavesNoFile) {
  Repository repo;
  TempDir dir;
  // About two seconds of body, if nothing stops it.
  repo.peer.queue("GET", kTinyPath, Reply::streamed(std::vector<std::string>(200, std::string(8 * 1024, 'c')), 10ms));
  std::promise<void> file_created;
  std::atomic<bool> told{false};
  // Needs no lock: this thread reads it only after first.get(), when the download has returned.
  std::vector<std::string> first_events;
  auto first = std::async(std::launch::async, [&] {
    return repo.downloader.download(dir.path(), "tiny.en", [&](const DownloadProgress& p) {
      first_events.push_back(summary(p));
      if (!told.exchange(true)) file_created.set_value();
    });
  });
  // The delete must meet a running download, and the first event shows that one has begun.
  ASSERT_EQ(file_created.get_future().wait_for(5s), std::future_status::ready);
  // A second caller of the same model waits for the running one.
  auto second = std::async(std::launch::async, [&] { return fetch(repo.downloader, dir.path(), "tiny.en"); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The second caller must already be waiting when the delete comes. Arriving later, it would
  // start a download of its own and the peer would see two requests. The real-time deadline keeps
  // a failure from hanging the test.
  while (repo.downloader.waiting_downloads("tiny.en") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(repo.downloader.waiting_downloads("tiny.en"), 1u);

  EXPECT_EQ(repo.downloader.delete_local_model(dir.path(), "tiny.en"), Json(nullptr));
  // The delete answers once the download has ended and its file is gone.
  EXPECT_TRUE(names_in(dir.path()).empty());
  const std::string cancelled = "Model download cancelled: Tiny (English) was deleted";
  EXPECT_EQ(first.get().error(), cancelled);
  auto waited = second.get();
  // The waiting caller gets the same error as the running one, and no events because it
  // transferred nothing itself.
  EXPECT_EQ(waited.answer.error(), cancelled);
  EXPECT_TRUE(waited.events.empty());
  for (const auto& e : first_events) EXPECT_EQ(e.rfind("downloading", 0), 0u) << e;
  EXPECT_EQ(repo.peer.request_count(), 1u);
  // Row 0 is "tiny.en", as the list keeps the catalogue's order.
  EXPECT_EQ((*list_local_models(dir.path()))[0]["downloaded"], false);
  EXPECT_TRUE(names_in(dir.path()).empty()) << "nothing appears after the delete";

  // A download asked for after the delete runs as usual.
  repo.peer.queue("GET", kTinyPath, Reply::text(200, "again", "application/octet-stream"));
  // The cancellation applies only to the callers present at the delete and does not stick to the
  // model.
  auto again = fetch(repo.downloader, dir.path(), "tiny.en");
  ASSERT_TRUE(again.answer) << again.answer.error();
  EXPECT_EQ(read_file(dir.path() / "ggml-tiny.en.bin"), "again");
}

TEST(ModelDownload, TwoDownloadsOfOneModelMakeOneRequestAndKeepTheBytesIntact) {
  Repository repo;
  TempDir dir;
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 8; ++i) {
    // Each piece has its own letter, 'a' to 'h', so bytes that were lost, repeated or mixed by two
    // writers would show in the comparison.
    pieces.push_back(std::string(32 * 1024, static_cast<char>('a' + i)));
    whole += pieces.back();
  }
  repo.peer.set_reply("GET", kTinyPath, Reply::streamed(pieces, 10ms));
  auto first = std::async(std::launch::async, [&] { return fetch(repo.downloader, dir.path(), "tiny.en"); });
  // Makes sure that the first call is the one that fetches. Whether the second then waits for it
  // or finds the finished file, its outcome is the same.
  ASSERT_TRUE(repo.peer.wait_for_requests(1));
  auto second = std::async(std::launch::async, [&] { return fetch(repo.downloader, dir.path(), "tiny.en"); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.answer) << a.answer.error();
  ASSERT_TRUE(b.answer) << b.answer.error();
  EXPECT_EQ(repo.peer.request_count(), 1u);
  EXPECT_EQ(read_file(dir.path() / "ggml-tiny.en.bin"), whole);
  // 8 pieces × 32,768 bytes = 262,144.
  EXPECT_EQ(a.events.back(), "complete 262144/262144 100.0");
  // The second call ends as for a model already present: one "complete" event with 1/1.
  EXPECT_EQ(b.events, (std::vector<std::string>{"complete 1/1 100.0"}));
  EXPECT_FALSE(fs::exists(dir.path() / "ggml-tiny.en.download"));
}

// Here the megabyte keeps its default of 2^20 bytes, so "tiny.en" with 75 MB gets 2 × 75 ×
// 1,048,576 = 157,286,400. The rows are 64-bit because 6200 << 20 does not fit in 32 bits.
TEST(ModelCatalogue, SizeLimitsAreTwiceTheCatalogueSize) {
  const std::pair<const char*, std::uint64_t> rows[] = {
      {"tiny.en", 150ull << 20}, {"base.en", 284ull << 20},  {"small.en", 932ull << 20},
      {"medium.en", 3000ull << 20}, {"large-v3", 6200ull << 20}, {"distil-large-v3", 1512ull << 20},
  };
  for (const auto& [id, limit] : rows) EXPECT_EQ(model_size_limit(*find_model(id).value()), limit) << id;
  EXPECT_LT(model_size_limit(*find_model("tiny.en").value()), 1ull << 30) << "a 1 GiB body is no tiny model";
}

TEST(LocalModelCommands, ListAndDeleteOnTheModelsFolder) {
  TempDir dir;
  Repository repo;
  // A missing folder is not an error: all six models are listed, none of them downloaded.
  auto listed = list_local_models(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 6u);
  for (const auto& m : *listed) {
    EXPECT_EQ(m["downloaded"], false);
    EXPECT_EQ(m["path"], nullptr);
  }
  EXPECT_FALSE(fs::exists(dir.path())) << "listing creates nothing";
  // The folder is passed as an expected value, so an error in finding it comes back unchanged from
  // the list, and from the delete further down.
  EXPECT_EQ(list_local_models(tl::unexpected(std::string("no data folder"))).error(), "no data folder");

  fs::create_directories(dir.path());
  // One byte is enough to count as downloaded. The temporary file beside it does not change the
  // row.
  std::ofstream(dir.path() / "ggml-small.en.bin") << "x";
  std::ofstream(dir.path() / "ggml-small.en.download") << "partial";
  listed = list_local_models(dir.path());
  EXPECT_EQ((*listed)[2].dump(), R"j({"id":"small.en","label":"Small (English)","filename":"ggml-small.en.bin",)j"
                                 R"j("size_mb":466,"downloaded":true,"path":")j" +
                                     (dir.path() / "ggml-small.en.bin").string() + R"("})");

  auto& models = repo.downloader;
  EXPECT_EQ(models.delete_local_model(dir.path(), "Small.en").error(), "Unknown local model 'Small.en'");
  EXPECT_EQ(models.delete_local_model(tl::unexpected(std::string("no data folder")), "small.en").error(),
            "no data folder");
  // Deleting a model that is not there succeeds with null, so repeating a delete does no harm.
  EXPECT_EQ(*models.delete_local_model(dir.path(), "base.en"), Json(nullptr)) << "nothing to delete";
  EXPECT_EQ(*models.delete_local_model(dir.path(), "small.en"), Json(nullptr));
  EXPECT_TRUE(names_in(dir.path()).empty()) << "the model and an interrupted download's file both go";

  // Only the temporary file of an interrupted download: it goes too.
  std::ofstream(dir.path() / "ggml-base.en.download") << "partial";
  EXPECT_EQ(*models.delete_local_model(dir.path(), "base.en"), Json(nullptr));
  EXPECT_TRUE(names_in(dir.path()).empty());
  // Neither listing nor deleting contacts the repository.
  EXPECT_EQ(repo.peer.request_count(), 0u);
}

}  // namespace
}  // namespace duz::transcription
