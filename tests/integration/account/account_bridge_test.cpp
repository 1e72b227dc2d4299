// The updater in the test build of the program, run from a copy of the program file: the copy
// is what an update replaces and what runs again afterwards. The loopback feed answers the
// build's release host through DUZIVUROVERI_TEST_CONNECT_TO and the test certificate.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "fakes/peers/managed_service.hpp"
#include "fakes/peers/release_feed.hpp"

namespace {

namespace fs = std::filesystem;
using duz::testing::BridgeClient;
using duz::testing::ChildOptions;
using namespace std::chrono_literals;

// In one read: the program file is tens of megabytes.
std::string read_file(const fs::path& p) {
  // Opening at the end makes tellg give the size. It gives -1 for a file that cannot be opened,
  // which the clamp turns into an empty result instead of a huge allocation.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// Keeps the program's bytes from before the run, so that a test can build an artefact from them
// and later compare the file on disk with them.
struct ProgramCopy {
  explicit ProgramCopy(fs::path folder) : folder(std::move(folder)) {
    // The parameter has the member's name and is already moved from, so the member must be reached
    // through this.
    fs::create_directories(this->folder);
    path = this->folder / "duzivuroveri";
    fs::copy_file(DUZ_PROGRAM_PATH, path, fs::copy_options::overwrite_existing);
    original = read_file(path);
  }
  fs::path folder;
  fs::path path;
  std::string original;
};

// Owns one test's scratch folder, release feed and child process, and takes them down in a fixed
// order.
struct Fixture {
  Fixture() {
    static int n = 0;
    // The process id separates test processes running at once, and the counter separates fixtures
    // within one process, as in a test that makes one for each case.
    root = fs::temp_directory_path() / ("duz-update-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root);
  }
  ~Fixture() {
    // The child goes first because it runs from, and may write to, the folder. The tmpfs must be
    // detached before the tree is removed, and the error code keeps a failed removal from throwing
    // out of the destructor.
    child.reset();
    if (mounted) ::umount2((root / "small").c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  ChildOptions options(const ProgramCopy& copy) {
    ChildOptions o;
    o.program = copy.path.string();
    // Maps the release host and port 443 to the feed's loopback port, so the child can keep using
    // the real host name in its urls.
    o.env["DUZIVUROVERI_TEST_CONNECT_TO"] = "releases.velmora.app:443:127.0.0.1:" + std::to_string(feed.peer().port());
    o.env["DUZIVUROVERI_TEST_CA_FILE"] = duz::fakes::trusted_test_ca_file();
    // Each feed has its own random key, so the child must be given the key of this very feed for
    // its signatures to verify.
    o.env["DUZIVUROVERI_TEST_STABLE_PUBKEY"] = feed.signer().public_key();
    return o;
  }

  // Installs through the dashboard: the first call checks, the second installs.
  void offer_and_install() {
    // A failed ASSERT leaves only this helper, and the calling test goes on. The first event is
    // waited for so that the second call meets an update already on offer.
    auto first = child->invoke("updater_install", "dashboard");
    ASSERT_TRUE(first) << first.error() << child->stderr_text();
    ASSERT_TRUE(child->wait_event("updater:available", 10s));
    auto second = child->invoke("updater_install", "dashboard");
    (void)second;  // a successful install restarts the program before it answers
  }

  // Keeps the events in the order the child client lists them, because the tests compare positions
  // as well as counts.
  std::vector<std::string> updater_events() const {
    std::vector<std::string> names;
    for (const auto& e : child->events()) {
      if (e.name.rfind("updater:", 0) == 0) names.push_back(e.name);
    }
    return names;
  }

  fs::path root;
  bool mounted = false;
  duz::fakes::FakeReleaseFeed feed;
  std::unique_ptr<BridgeClient> child;
};

// An unreadable link gives an empty string. For a running file that has been replaced, the kernel
// adds " (deleted)" to the exe link, so it does not equal the plain path until the new file is
// executed.
std::string proc_link(int pid, const char* what) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / what, ec).string();
}

TEST(UpdaterBridge, AGoodArtefactReplacesTheCopyAndRunsWithTheSameArguments) {
  Fixture f;
  ProgramCopy copy(f.root / "bin");
  // Bytes after the end of an ELF image do not stop it from running, so the artefact is a working
  // program that can still be told from the original.
  const std::string artefact = copy.original + "\nupdate marker 0.1.6\n";
  // The url carries the release host, not the peer's own origin, so the download also takes the
  // mapped connection.
  f.feed.publish("0.1.6", artefact, "https://releases.velmora.app");
  auto options = f.options(copy);
  options.args = {"--headless", "--an-argument"};
  auto child = BridgeClient::start(options);
  ASSERT_TRUE(child) << child.error();
  f.child = std::move(*child);
  const int pid = f.child->pid();
  const std::string cmdline = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");

  f.offer_and_install();
  ASSERT_TRUE(f.child->wait_event("updater:ready", 30s)) << f.child->stderr_text();
  // The same process runs the new file: its image is the copy's path again, not the deleted
  // old one, with the same command line.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The ready event alone does not show that the new image is running, so the link is polled for
  // up to 20 s.
  while (proc_link(pid, "exe") != copy.path.string() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(proc_link(pid, "exe"), copy.path.string()) << f.child->stderr_text();
  EXPECT_EQ(read_file(copy.path), artefact);
  EXPECT_EQ(read_file(fs::path("/proc") / std::to_string(pid) / "cmdline"), cmdline);
  EXPECT_TRUE(f.child->running());
  auto events = f.updater_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "updater:ready"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "updater:error"), 0);
  EXPECT_GE(std::count(events.begin(), events.end(), "updater:progress"), 2);
  // Only the program file may be in the folder afterwards: a leftover download or backup would
  // make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(copy.folder), fs::directory_iterator()), 1);
}

TEST(UpdaterBridge, ABadSignatureNeverGetsReady) {
  Fixture f;
  ProgramCopy copy(f.root / "bin");
  f.feed.publish("0.1.6", copy.original + "x", "https://releases.velmora.app");
  // This must follow publish, which sets the artefact reply itself. The body served ends in "y"
  // where the signed one ends in "x", so the length agrees and only the content differs from what
  // was signed.
  f.feed.peer().set_reply("GET", duz::fakes::kArtefactPath,
                          duz::fakes::Reply::text(200, copy.original + "y", "application/octet-stream"));
  auto child = BridgeClient::start(f.options(copy));
  ASSERT_TRUE(child) << child.error();
  f.child = std::move(*child);
  f.offer_and_install();
  ASSERT_TRUE(f.child->wait_event("updater:available", 30s, 1));
  auto events = f.updater_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "updater:ready"), 0);
  // A fresh offer follows the failure, so the error stands one place before the last: with four
  // events it is at index 2.
  EXPECT_EQ(events[events.size() - 2], "updater:error");
  EXPECT_TRUE(f.child->wait_stderr("update install failed: the update's signature does not verify"));
  EXPECT_EQ(read_file(copy.path), copy.original);
}

TEST(UpdaterBridge, AFullFileSystemReportsAndLeavesTheFileUnchanged) {
  Fixture f;
  const fs::path small = f.root / "small";
  fs::create_directories(small);
  const auto size = fs::file_size(DUZ_PROGRAM_PATH);
  // Leaves room for the copy and 2 MiB more. With a 30 MiB program the file system holds 32 MiB,
  // so a second full-size file cannot fit beside the first.
  const std::string opts = "size=" + std::to_string(size + 2 * 1024 * 1024);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, opts.c_str()) != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  // Set only once the mount has succeeded, since the destructor unmounts on the strength of this
  // flag.
  f.mounted = true;
  // The copy is made after the mount, because anything written to the folder earlier would be
  // hidden beneath the tmpfs.
  ProgramCopy copy(small / "bin");
  f.feed.publish("0.1.6", copy.original + "z", "https://releases.velmora.app");
  auto child = BridgeClient::start(f.options(copy));
  ASSERT_TRUE(child) << child.error();
  f.child = std::move(*child);
  f.offer_and_install();
  ASSERT_TRUE(f.child->wait_event("updater:available", 30s, 1)) << f.child->stderr_text();
  auto events = f.updater_events();
  // The first offer and the three closing events make at least four, and the check also keeps the
  // iterator arithmetic below in range.
  ASSERT_GE(events.size(), 4u);
  // Ready comes before the error: the artefact was fetched and its signature accepted, and the
  // install failed only when the file had to be written.
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"updater:ready", "updater:error", "updater:available"}));
  EXPECT_TRUE(f.child->wait_stderr("No space left on device"));
  EXPECT_EQ(read_file(copy.path), copy.original);
  // The failed write may leave no partial file beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(copy.folder), fs::directory_iterator()), 1);
  EXPECT_TRUE(f.child->running());
}

TEST(AccountBridge, ConsentCommandsAndARejectedToken) {
  // Declared before the fixture, so it is destroyed after it and still answers while the child is
  // being stopped.
  duz::fakes::FakeManagedService service({.keep_alive = true, .tls_self_signed = false, .tls_trusted = true});
  service.set_me(duz::fakes::Reply::json(401, "{}"));
  Fixture f;
  ChildOptions o;
  o.env["DUZIVUROVERI_TEST_CONNECT_TO"] = "api.velmora.app:443:127.0.0.1:" + std::to_string(service.peer().port());
  o.env["DUZIVUROVERI_TEST_CA_FILE"] = duz::fakes::trusted_test_ca_file();
  auto child = BridgeClient::start(o);
  ASSERT_TRUE(child) << child.error();
  f.child = std::move(*child);
  // A new configuration has no consent. The setter answers null both ways, so the effect is
  // checked through the log, the getter and the file.
  EXPECT_EQ(*f.child->invoke("get_telemetry_consent", "main"), false);
  EXPECT_EQ(*f.child->invoke("set_telemetry_consent", "main", {{"granted", false}}), nullptr);
  EXPECT_TRUE(f.child->wait_stderr("telemetry consent withdrawn: Sentry client closed for this session"));
  EXPECT_EQ(*f.child->invoke("set_telemetry_consent", "main", {{"granted", true}}), nullptr);
  // Read under the other label than the one that set it, which shows that the value is shared
  // between the two.
  EXPECT_EQ(*f.child->invoke("get_telemetry_consent", "dashboard"), true);
  auto config = read_file(f.child->config_home() / "app.velmora.duzivuroveri" / "config.json");
  EXPECT_NE(config.find("\"telemetry-consent\": true"), std::string::npos) << config;

  // A sign-in report with a token the service rejects: the refresh closes the gate again.
  ASSERT_TRUE(f.child->invoke("auth_set_token", "dashboard", {{"token", "tok"}}));
  ASSERT_TRUE(f.child->invoke("auth_changed", "dashboard", {{"authenticated", true}}));
  ASSERT_TRUE(f.child->wait_event("auth:changed", 10s, 1)) << f.child->stderr_text();
  // The report said true, yet the last event says false: the service's 401 overrules what the
  // caller claimed.
  EXPECT_EQ(f.child->events().back().payload, false);
  EXPECT_TRUE(f.child->wait_stderr("tier refresh: token rejected (401 Unauthorized); dropping cached tier"));
  EXPECT_EQ(service.requests_to(duz::fakes::kManagedMePath).back().header("Authorization"), "Bearer tok");
}

// A child that has consented to crash reports, with its crash folders under the fixture's root
// and the intake answering for the build's ingest host.
ChildOptions consenting_child(const Fixture& f, duz::fakes::FakeCrashIntake& intake) {
  const fs::path config = f.root / "config";
  fs::create_directories(config / "app.velmora.duzivuroveri");
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // child can read it.
  std::ofstream(config / "app.velmora.duzivuroveri" / "config.json") << R"({"telemetry-consent":true})";
  ChildOptions o;
  o.env["XDG_CONFIG_HOME"] = config.string();
  o.env["XDG_CACHE_HOME"] = (f.root / "cache").string();
  // Host and project must agree with the rest: the host is the one mapped below, and 42 is the
  // project from which the intakes build their path.
  o.env["SENTRY_DSN"] = "https://abc@o1.ingest.sentry.io/42";
  o.env["DUZIVUROVERI_TEST_CONNECT_TO"] = "o1.ingest.sentry.io:443:127.0.0.1:" + std::to_string(intake.peer().port());
  o.env["DUZIVUROVERI_TEST_CA_FILE"] = duz::fakes::trusted_test_ca_file();
  return o;
}

// Whether a text anywhere in `value` holds `needle`.
bool holds(const nlohmann::json& value, const std::string& needle) {
  // Searches depth first and stops at the first match. Iterating an object gives its values, so
  // key names are not searched, and numbers, booleans and null count as holding no text.
  if (value.is_string()) return value.get<std::string>().find(needle) != std::string::npos;
  if (!value.is_structured()) return false;
  for (const auto& item : value) {
    if (holds(item, needle)) return true;
  }
  return false;
}

// The program itself killed by SIGSEGV: it dies by the signal, and its next start sends the
// crash as one envelope to the intake under its real name, the user's home folder written "~"
// (the program file lies in the home folder here).
TEST(CrashBridge, AProgramKilledBySegvReportsAtItsNextStart) {
  Fixture f;
  duz::fakes::FakeCrashIntake intake("42");
  const fs::path cache = f.root / "cache";
  ChildOptions o = consenting_child(f, intake);
  // Two levels above the program file. For /b/src/duzivuroveri the home is /b, which is why the
  // image is expected below as "~/src/duzivuroveri".
  const std::string home = fs::path(DUZ_PROGRAM_PATH).parent_path().parent_path().string();
  o.env["HOME"] = home;

  auto first = BridgeClient::start(o);
  ASSERT_TRUE(first) << first.error();
  // The signal may be sent only after this line is logged. Before the crash handler is in place
  // the program would die without leaving a report.
  ASSERT_TRUE((*first)->wait_stderr("crash reporting initialised for the native core")) << (*first)->stderr_text();
  ::kill((*first)->pid(), SIGSEGV);
  auto status = (*first)->wait_exit(10s);
  ASSERT_TRUE(status);
  // The program must end by the signal itself, so a handler that caught it and exited with a code
  // would fail here.
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
  const fs::path crashes = cache / "app.velmora.duzivuroveri" / "crashes";
  ASSERT_EQ(std::distance(fs::directory_iterator(crashes), fs::directory_iterator()), 1);
  // The dying process only writes its report to disk. Sending is left to the next start.
  EXPECT_EQ(intake.peer().request_count(), 0u);

  auto second = BridgeClient::start(o);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(intake.peer().wait_for_requests(1, 10s)) << (*second)->stderr_text();
  auto request = intake.peer().requests()[0];
  EXPECT_EQ(request.header("Host"), "o1.ingest.sentry.io");
  // The event is the last line of the envelope. The search starts at size - 2 to pass over a
  // closing newline: in "a\nb\n" it starts at 2, finds the newline at 1 and yields "b\n", which
  // parses as JSON.
  auto last_line = request.body.substr(request.body.rfind('\n', request.body.size() - 2) + 1);
  auto event = nlohmann::json::parse(last_line);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["type"], "signalhandler");
  EXPECT_FALSE(holds(event, home)) << request.body;
  const auto& images = event["debug_meta"]["images"];
  EXPECT_TRUE(std::any_of(images.begin(), images.end(), [](const auto& image) {
    return image["code_file"] == "~/src/duzivuroveri";
  })) << images.dump();
  EXPECT_EQ(std::distance(fs::directory_iterator(crashes), fs::directory_iterator()), 0);
  EXPECT_EQ((*second)->stop(), 0);
  // Counted again after the second run has ended, so a report sent twice would show.
  EXPECT_EQ(intake.peer().request_count(), 1u);
}

// Start-up with an entry in the crash folder that no crash handler wrote: the program answers
// its first command within 1 s of being started, and the entry is gone after one warning.
TEST(CrashBridge, HostileCrashFolderEntriesDoNotHoldTheStart) {
  // Each case plants its own entry in the crash folder. The second folder is for things that must
  // lie elsewhere, such as the target of a link.
  struct Case {
    const char* name;
    std::function<void(const fs::path& crashes, const fs::path& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& crashes, const fs::path&) { ::mkfifo((crashes / "crash-100-1.txt").c_str(), 0600); }},
      {"a link to a FIFO",
       [](const fs::path& crashes, const fs::path& outside) {
         ::mkfifo((outside / "pipe").c_str(), 0600);
         // Opening a FIFO to read blocks until a writer comes, and here the link hides the file
         // type from a check that follows links only by name.
         fs::create_symlink(outside / "pipe", crashes / "crash-100-1.txt");
       }},
      {"a link to /dev/zero",
       [](const fs::path& crashes, const fs::path&) { fs::create_symlink("/dev/zero", crashes / "crash-100-1.txt"); }},
      {"a sparse 2 GiB file",
       [](const fs::path& crashes, const fs::path&) {
         std::ofstream(crashes / "crash-100-1.txt") << "DUZCRASH 1\nsignal 11\n";
         // The file begins like a real report, then grows to 2147483648 bytes without using disk
         // blocks. Reading it whole would cost time and memory.
         fs::resize_file(crashes / "crash-100-1.txt", 2ull << 30);
       }},
      {"10 000 files",
       [](const fs::path& crashes, const fs::path&) {
         for (int i = 0; i < 10000; ++i) {
           // Adding 10000 keeps the names equally long, from crash-110000-1.txt to
           // crash-119999-1.txt.
           std::ofstream(crashes / ("crash-1" + std::to_string(10000 + i) + "-1.txt")) << "DUZCRASH 1\nsignal 11\nmaps\n";
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives an empty crash folder and ends the previous child first.
    Fixture f;
    duz::fakes::FakeCrashIntake intake("42");
    ChildOptions o = consenting_child(f, intake);
    const fs::path crashes = f.root / "cache" / "app.velmora.duzivuroveri" / "crashes";
    fs::create_directories(crashes);
    fs::create_directories(f.root / "outside");
    c.plant(crashes, f.root / "outside");
    // Longer than the 1 s limit checked below, so that a somewhat late answer can still arrive and
    // have its time reported.
    o.answer_timeout = 2s;
    // Taken before the launch, so the time includes starting the process and not just the command.
    const auto t0 = std::chrono::steady_clock::now();
    auto child = BridgeClient::start(o);
    ASSERT_TRUE(child) << child.error();
    f.child = std::move(*child);
    auto answer = f.child->invoke("get_telemetry_consent", "main");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(answer) << answer.error();
    if (answer) {
      EXPECT_EQ(*answer, true);
    }
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The crash folder may be dealt with after the first answer, so the warning is awaited before
    // the folder is counted.
    EXPECT_TRUE(f.child->wait_stderr("crash folder: ", 10s)) << f.child->stderr_text();
    std::printf("%s: first answer %lld ms after the start\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(std::distance(fs::directory_iterator(crashes), fs::directory_iterator()), 0);
    EXPECT_EQ(f.child->stop(), 0);
  }
}

}  // namespace
