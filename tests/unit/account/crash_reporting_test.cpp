/*
 * Checks crash reporting from the decision to start, through the scrubbing of reports, to the
 * delivery of crash files left by an earlier run. Real faults happen in forked children, so the
 * test process can examine how they died and what they left in the crash folder. A CrashReporting
 * object is then started on that folder and sends to a fake intake on the loopback address, whose
 * recorded requests are inspected. The account host is a fake that supplies the configuration file
 * and the folders. Tests that count requests close the client first, so that a surplus report
 * would have had time to arrive.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iomanip>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "account/crash/capture.hpp"
#include "account/crash/dsn.hpp"
#include "account/sentry_init.hpp"
#include "account/telemetry.hpp"
#include "fake_account_host.hpp"
#include "fakes/peers/release_feed.hpp"
#include "util/log.hpp"

namespace duz::account {
namespace {

using testing::FakeAccountHost;
namespace fs = std::filesystem;

// The loopback intake serves the process's test certificate; the HTTP client trusts it.
const bool kTrustTestPeers = [] {
  ::setenv("DUZIVUROVERI_TEST_CA_FILE", fakes::trusted_test_ca_file().c_str(), 1);
  // The variable is set while this constant is initialised, before main runs a test; the value
  // itself only gives the constant something to hold.
  return true;
}();

using Env = std::map<std::string, std::string>;

// The environment is a copy held inside the lookup function, so it outlives the caller's map, and
// a variable set on the machine running the tests cannot change a result. Tests that use the
// intake replace the suffix list to admit its loopback address.
CrashReportingOptions options_for(const Env& env, fs::path folder,
                                  std::vector<std::string> suffixes = build_ingest_suffixes()) {
  CrashReportingOptions o;
  o.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  o.ingest_suffixes = std::move(suffixes);
  o.crash_folder = std::move(folder);
  o.run_in_background = [](std::function<void()> work) { work(); };  // in place: the checks follow at once
  return o;
}

void write_config(FakeAccountHost& host, const std::string& text) {
  // The temporary stream closes the file at the end of the statement. Stores are reset only after
  // that, so the next one opened reads the new text and not a copy held in memory.
  std::ofstream(host.file("config.json")) << text;
  settings::reset_stores_for_tests();
}

// The valid baseline: https, an allowed host, a key before the @ and a project number as the path.
// The bad DSNs in the table mostly break one of these parts.
constexpr const char* kDsn = "https://abc@o1.ingest.sentry.io/42";
constexpr const char* kStarted = "crash reporting initialised for the native core";
constexpr const char* kDisabled = "Sentry disabled: SENTRY_DSN is not an https DSN on an allowed host";
constexpr const char* kNotBoolean = "telemetry consent is not a boolean: crash reporting stays off";
constexpr const char* kUnreadable = "telemetry consent could not be read: crash reporting stays off";

// Each row gives the stored consent and the environment, and expects a client or none together
// with the exact set of log lines. A stored boolean decides alone; SENTRY_ENABLED matters only
// where nothing is stored.
TEST(CrashReportingStart, ConsentAndDsnTable) {
  struct Row {
    const char* name;
    std::optional<std::string> config;  // none: no file
    Env env;
    bool bound;
    std::vector<const char*> logs;
  };
  // The variable is compared exactly, so "1" and "true" count while "True" and " 1" do not. A
  // missing or empty DSN is silent, whereas one that is present but refused gives a log line.
  // Consent of the wrong type, or in an unreadable file, keeps reporting off even with
  // SENTRY_ENABLED set.
  const std::vector<Row> rows = {
      {"stored false beats SENTRY_ENABLED", R"({"telemetry-consent":false})", {{"SENTRY_ENABLED", "1"}, {"SENTRY_DSN", kDsn}}, false, {}},
      {"stored true", R"({"telemetry-consent":true})", {{"SENTRY_DSN", kDsn}}, true, {kStarted}},
      {"undecided, true", std::nullopt, {{"SENTRY_ENABLED", "true"}, {"SENTRY_DSN", kDsn}}, true, {kStarted}},
      {"undecided, 1", "{}", {{"SENTRY_ENABLED", "1"}, {"SENTRY_DSN", kDsn}}, true, {kStarted}},
      {"undecided, True", "{}", {{"SENTRY_ENABLED", "True"}, {"SENTRY_DSN", kDsn}}, false, {}},
      {"undecided, spaced", "{}", {{"SENTRY_ENABLED", " 1"}, {"SENTRY_DSN", kDsn}}, false, {}},
      {"undecided, unset", "{}", {{"SENTRY_DSN", kDsn}}, false, {}},
      {"stored true, no DSN", R"({"telemetry-consent":true})", {}, false, {}},
      {"stored true, empty DSN", R"({"telemetry-consent":true})", {{"SENTRY_DSN", ""}}, false, {}},
      {"http DSN", R"({"telemetry-consent":true})", {{"SENTRY_DSN", "http://abc@o1.ingest.sentry.io/42"}}, false, {kDisabled}},
      {"another host", R"({"telemetry-consent":true})", {{"SENTRY_DSN", "https://abc@example.com/42"}}, false, {kDisabled}},
      {"a look-alike host", R"({"telemetry-consent":true})", {{"SENTRY_DSN", "https://abc@evilingest.sentry.io/42"}}, false, {kDisabled}},
      {"US region, upper case", R"({"telemetry-consent":true})", {{"SENTRY_DSN", "https://abc@O1.INGEST.US.SENTRY.IO/7"}}, true, {kStarted}},
      {"no key", R"({"telemetry-consent":true})", {{"SENTRY_DSN", "https://o1.ingest.sentry.io/42"}}, false, {kDisabled}},
      {"no project", R"({"telemetry-consent":true})", {{"SENTRY_DSN", "https://abc@o1.ingest.sentry.io/"}}, false, {kDisabled}},
      {"unparsable", R"({"telemetry-consent":true})", {{"SENTRY_DSN", "not a dsn"}}, false, {kDisabled}},
      {"stored string", R"({"telemetry-consent":"true"})", {{"SENTRY_ENABLED", "1"}, {"SENTRY_DSN", kDsn}}, false, {kNotBoolean}},
      // The fault mended: a damaged file holding false must not read as undecided.
      {"damaged file", R"({"telemetry-consent":false)", {{"SENTRY_ENABLED", "1"}, {"SENTRY_DSN", kDsn}}, false, {kUnreadable}},
      {"not an object", R"([false])", {{"SENTRY_ENABLED", "1"}, {"SENTRY_DSN", kDsn}}, false, {kUnreadable}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new host per row keeps the configuration of one row out of the next, and a row without a
    // file really has none.
    FakeAccountHost host;
    if (row.config) write_config(host, *row.config);
    log::ScopedLogCapture logs;
    CrashReporting reporting(options_for(row.env, host.file("crashes")));
    reporting.init(host);
    EXPECT_EQ(reporting.bound(), row.bound);
    // Signal handlers belong to the whole process, so a row expecting none after a row that had
    // them also shows that they went away with the earlier client.
    EXPECT_EQ(crash::crash_handlers_installed(), row.bound);
    std::size_t logged = 0;
    // Counting the lines of these two targets catches an unexpected extra message, which the
    // search for known texts below would miss.
    for (const auto& r : logs.records()) {
      if (r.target == kSentryLogTarget || r.target == kTelemetryLogTarget) ++logged;
    }
    EXPECT_EQ(logged, row.logs.size());
    for (const char* line : row.logs) EXPECT_TRUE(logs.contains(line)) << line;
    reporting.close(std::chrono::milliseconds(0));
  }
}

TEST(CrashReportingStart, AStoreThatCannotBeOpenedIsOff) {
  FakeAccountHost host;
  // The environment would switch reporting on if the consent were merely undecided. A store that
  // fails to open must not be taken for that, since it may hold a refusal.
  host.store_error = "no folder";
  log::ScopedLogCapture logs;
  CrashReporting reporting(options_for({{"SENTRY_ENABLED", "1"}, {"SENTRY_DSN", kDsn}}, host.file("crashes")));
  reporting.init(host);
  EXPECT_FALSE(reporting.bound());
  EXPECT_TRUE(logs.contains(kUnreadable, log::Level::Warn));
}

TEST(CrashReportingStart, DsnParts) {
  // The host is lower-cased but the key keeps its case. The last path segment is the project, and
  // what precedes it stays in front of "api": "/prefix/42" becomes "/prefix/api/42/envelope/".
  auto dsn = crash::parse_dsn("https://Key1@O7.Ingest.Sentry.IO:8443/prefix/42");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->host, "o7.ingest.sentry.io");
  EXPECT_EQ(dsn->public_key, "Key1");
  EXPECT_EQ(dsn->project_id, "42");
  EXPECT_EQ(dsn->envelope_url(), "https://o7.ingest.sentry.io:8443/prefix/api/42/envelope/");
  // The wildcard is cut off but the dot after it remains. With that dot, a name such as
  // "evilingest.sentry.io" does not end in an allowed suffix.
  EXPECT_EQ(crash::ingest_suffix_of("https://*.ingest.us.sentry.io"), ".ingest.us.sentry.io");
}

TEST(Scrub, RequestBodyAndAudioBreadcrumbs) {
  // Only a breadcrumb whose type is exactly "audio.buffer" goes. The same words as a category, or
  // with capitals, leave it in place. Of the request, the body is removed and the address stays.
  json::Json event = {{"request", {{"url", "u"}, {"data", "secret body"}}},
                      {"breadcrumbs",
                       json::Json::array({{{"type", "audio.buffer"}, {"message", "a"}},
                                          {{"type", "default"}, {"category", "audio.buffer"}},
                                          {{"type", "audio.buffer"}},
                                          {{"type", "Audio.Buffer"}}})}};
  auto scrubbed = scrub_crash_event(event);
  EXPECT_EQ(scrubbed["request"], (json::Json{{"url", "u"}}));
  EXPECT_EQ(scrubbed["breadcrumbs"], json::Json::array({{{"type", "default"}, {"category", "audio.buffer"}},
                                                         {{"type", "Audio.Buffer"}}}));
  // Breadcrumbs may also come as an object with a "values" list, and that form is filtered too. An
  // event without a request does not gain one.
  json::Json plain = {{"message", "m"}, {"breadcrumbs", {{"values", json::Json::array({{{"type", "audio.buffer"}}})}}}};
  auto kept = scrub_crash_event(plain);
  EXPECT_EQ(kept["message"], "m");
  EXPECT_FALSE(kept.contains("request"));
  EXPECT_TRUE(kept["breadcrumbs"]["values"].empty());
}

// The home folder in any text of the report, as a path of its own: a folder beside it that
// shares its name's beginning, or one that only ends in the same words, stays.
TEST(Scrub, TheHomeFolderBecomesATildeInEveryPath) {
  // The folder appears in plain text, in deeply nested frames and images, and between quotes, so
  // the replacement has to visit strings at every depth and recognise where a path ends.
  json::Json event = {
      {"message", "could not open /home/ana/.cache/x: denied; HOME=/home/ana"},
      {"exception",
       {{"values", json::Json::array({{{"value", "SIGSEGV in /home/ana/bin/duz"},
                                        {"stacktrace",
                                         {{"frames", json::Json::array({{{"abs_path", "/home/ana/src/a.cpp"},
                                                                         {"package", "/home/ana/lib/libx.so"},
                                                                         {"instruction_addr", "0x10"}}})}}}}})}}},
      {"debug_meta",
       {{"images", json::Json::array({{{"code_file", "/home/ana/.local/bin/duzivuroveri"}},
                                      {{"code_file", "/usr/lib/libc.so.6"}},
                                      {{"code_file", "/home/anabel/lib/other.so"}},
                                      {{"code_file", "/mnt/home/ana/lib/copy.so"}},
                                      {{"code_file", "/home/ana"}}})}}},
      {"breadcrumbs", json::Json::array({{{"type", "default"}, {"message", "read '/home/ana/.config/x'"}}})},
  };
  // A trailing or doubled slash in the home setting must make no difference to the result.
  for (std::string home : {"/home/ana", "/home/ana/", "/home//ana"}) {
    SCOPED_TRACE(home);
    auto scrubbed = scrub_home_folder(event, home);
    EXPECT_EQ(scrubbed["message"], "could not open ~/.cache/x: denied; HOME=~");
    const auto& exception = scrubbed["exception"]["values"][0];
    EXPECT_EQ(exception["value"], "SIGSEGV in ~/bin/duz");
    EXPECT_EQ(exception["stacktrace"]["frames"][0]["abs_path"], "~/src/a.cpp");
    EXPECT_EQ(exception["stacktrace"]["frames"][0]["package"], "~/lib/libx.so");
    EXPECT_EQ(exception["stacktrace"]["frames"][0]["instruction_addr"], "0x10");
    const auto& images = scrubbed["debug_meta"]["images"];
    EXPECT_EQ(images[0]["code_file"], "~/.local/bin/duzivuroveri");
    EXPECT_EQ(images[1]["code_file"], "/usr/lib/libc.so.6");
    // "/home/anabel" begins with the same letters, but the match would end in the middle of a
    // folder name.
    EXPECT_EQ(images[2]["code_file"], "/home/anabel/lib/other.so");
    // Here the words appear inside a longer path, so they do not name the home folder.
    EXPECT_EQ(images[3]["code_file"], "/mnt/home/ana/lib/copy.so");
    EXPECT_EQ(images[4]["code_file"], "~");
    EXPECT_EQ(scrubbed["breadcrumbs"][0]["message"], "read '~/.config/x'");
  }
  // A home of "/" would match the start of any absolute path, and an empty or relative one names
  // no definite folder, so the event must come back unchanged.
  for (std::string home : {"/", "", "relative/home"}) {
    EXPECT_EQ(scrub_home_folder(event, home), event) << "a home of \"" << home << "\" replaces nothing";
  }
  // The filter every report passes does it with the process's home.
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", "/home/ana", 1);
  // Called without a home argument, the filter takes the value of HOME set just above.
  EXPECT_EQ(scrub_crash_event(event)["debug_meta"]["images"][0]["code_file"], "~/.local/bin/duzivuroveri");
  if (saved) ::setenv("HOME", saved, 1);
}

// Only the JSON value true counts as consent; the text "true", the number 1 and a missing entry
// all read as no.
TEST(Consent, Commands) {
  for (auto [text, expected] : std::vector<std::pair<const char*, bool>>{
           {R"({"telemetry-consent":true})", true}, {R"({"telemetry-consent":"true"})", false},
           {R"({"telemetry-consent":1})", false}, {"{}", false}}) {
    FakeAccountHost host;
    write_config(host, text);
    EXPECT_EQ(get_telemetry_consent(host), expected) << text;
  }
  FakeAccountHost host;
  // The unrelated entry is there to show that saving the consent leaves the rest of the file
  // alone.
  write_config(host, R"({"language":"en"})");
  log::ScopedLogCapture logs;
  int withdrawn = 0;
  // The callback stands for closing the client. It must run once for the withdrawal and not again
  // when consent is granted below.
  ASSERT_TRUE(set_telemetry_consent(host, false, [&] { ++withdrawn; }));
  EXPECT_EQ(withdrawn, 1);
  EXPECT_TRUE(logs.contains("telemetry consent withdrawn: Sentry client closed for this session", log::Level::Info));
  // Without this reset the checks could be answered from the store still in memory, and would not
  // show that the value reached the file.
  settings::reset_stores_for_tests();
  auto stored = *(*host.open_store("config.json"))->get("telemetry-consent");
  EXPECT_EQ(stored, false);
  EXPECT_EQ(*(*host.open_store("config.json"))->get("language"), "en");
  ASSERT_TRUE(set_telemetry_consent(host, true, [&] { ++withdrawn; }));
  EXPECT_EQ(withdrawn, 1);  // granting starts nothing now
}

// The fault mended: a save that fails during a withdrawal still closes the client.
TEST(Consent, AFailedSaveDuringWithdrawalClosesTheClientAnyway) {
  FakeAccountHost host;
  // A file cannot be written over a folder, so the save is certain to fail. The call has to report
  // that error and still run the callback.
  fs::create_directories(host.file("config.json"));  // a folder where the file should be
  int withdrawn = 0;
  auto result = set_telemetry_consent(host, false, [&] { ++withdrawn; });
  EXPECT_FALSE(result);
  EXPECT_EQ(withdrawn, 1);
}

// A child that crashes by SIGSEGV with the handlers in place: it dies by that signal and
// leaves one crash file.
int crash_child(const fs::path& folder, bool withdraw_first) {
  // The caller gets the raw wait status. Code 3 means the handlers could not be installed and code
  // 4 that the write did not stop the child; neither can be mistaken for death by a signal.
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit keeps the forked copy from running the exit handlers and flushing the output buffers
    // of the test program.
    if (!crash::install_crash_handlers(folder)) ::_exit(3);
    if (withdraw_first) crash::remove_crash_handlers();
    // A real fault (no sanitizer stops it first): a write to a page that allows no access.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Follows one crash the whole way: the child's handler writes a file, the next start with consent
// turns it into an envelope and deletes the file, and the intake receives exactly one request.
TEST(CrashCapture, ASegfaultDiesByItAndTheNextStartPostsOneEnvelope) {
  FakeAccountHost host;
  const fs::path folder = host.file("crashes");
  int status = crash_child(folder, false);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  ASSERT_EQ(crash::pending_crash_files(folder).size(), 1u);

  fakes::FakeCrashIntake intake;
  write_config(host, R"({"telemetry-consent":true})");
  // The suffix list is replaced by the loopback address, because the intake's DSN would otherwise
  // have to pass the list of the build.
  CrashReporting reporting(options_for({{"SENTRY_DSN", intake.dsn()}}, folder, {"127.0.0.1"}));
  reporting.init(host);
  ASSERT_TRUE(reporting.bound());
  ASSERT_TRUE(intake.peer().wait_for_requests(1));
  // The folder is empty as soon as the report has arrived, so a later start would not send the
  // same crash twice.
  EXPECT_TRUE(crash::pending_crash_files(folder).empty());
  // Closing before the requests are read gives a wrongly repeated report the chance to show up in
  // the count below.
  reporting.close(std::chrono::seconds(2));
  auto requests = intake.peer().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/api/42/envelope/");
  EXPECT_EQ(r.header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_NE(r.header("X-Sentry-Auth").value_or("").find("sentry_key=abc"), std::string::npos);
  // header line, item line, event line
  auto first = r.body.find('\n');
  // An envelope is text split by newlines. The item header lies between the first and second
  // newline, so its length is second - first - 1; what follows the second newline is the event.
  auto second = r.body.find('\n', first + 1);
  auto item = json::parse(r.body.substr(first + 1, second - first - 1));
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["type"], "event");
  std::string payload = r.body.substr(second + 1);
  // The newline that ends the payload is not part of the length stated in the item header, so it
  // is dropped before the comparison.
  payload.pop_back();
  EXPECT_EQ((*item)["length"], payload.size());
  auto event = json::parse(payload);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["level"], "fatal");
  EXPECT_EQ((*event)["platform"], "native");
  EXPECT_EQ((*event)["release"], DUZ_VERSION);
  EXPECT_EQ((*event)["environment"], "production");
  const auto& exception = (*event)["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
  EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
  EXPECT_FALSE((*event)["debug_meta"]["images"].empty());
}

TEST(CrashCapture, WithoutAClientCrashFilesAreDeletedUnsentAndAfterWithdrawalNoneIsWritten) {
  FakeAccountHost host;
  const fs::path folder = host.file("crashes");
  ASSERT_EQ(WTERMSIG(crash_child(folder, false)), SIGSEGV);
  ASSERT_EQ(crash::pending_crash_files(folder).size(), 1u);
  // An empty environment has no DSN, so no client starts. Files left by an earlier run are still
  // removed, so they cannot be sent later should reporting be switched on.
  CrashReporting off(options_for({}, folder));
  off.init(host);
  EXPECT_TRUE(crash::pending_crash_files(folder).empty());

  // This child installs the handlers, removes them and then faults, as a session would whose user
  // withdrew consent before the crash.
  int status = crash_child(folder, true);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 4);  // it did not live on past the fault
#if !defined(__SANITIZE_ADDRESS__)
  // (Under the address sanitizer its own handler is back in place and reports the fault.)
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#endif
  EXPECT_TRUE(crash::pending_crash_files(folder).empty());
}

// A crash file as the handler writes it.
void write_crash_file(const fs::path& file, int frames = 3) {
  // Frame addresses end in two decimal digits that repeat after a hundred frames: frame 7 ends in
  // 07 and frame 103 in 03. A frame line takes 25 bytes with its newline, so 80000 of them make
  // 2,000,000 bytes, above the 1 MiB limit.
  std::ofstream out(file, std::ios::binary);
  out << "DUZCRASH 1\nsignal 11\naddress 0x0000000000000010\n";
  for (int i = 0; i < frames; ++i) out << "frame 0x00000000004011" << std::setw(2) << std::setfill('0') << i % 100 << "\n";
  out << "maps\n00400000-00452000 r-xp 00000000 08:01 1 /usr/bin/duzivuroveri\n";
}

std::size_t crash_entries(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  // The comparison adds 1 for a name that starts with "crash-". A folder that cannot be opened
  // gives an empty range, and so a count of 0.
  for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().filename().string().rfind("crash-", 0) == 0;
  return n;
}

// Counts whatever is there, whatever its name, so it also notices a link target that was deleted.
std::size_t entries(const fs::path& folder) {
  std::error_code ec;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even when the
  // limit has passed.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Entries of the crash folder that no crash handler wrote: none holds the start (the folder is
// read off the caller's thread, regular files only, links never followed out of the folder,
// 1 MiB at most), each is deleted, one warning tells of them all, and the real crash beside
// them is still sent. Ten thousand files send no more than a start's share.
TEST(CrashFolder, HostileEntriesNeverHoldTheStartAndAreDroppedWithOneWarning) {
  // `plant` gets the crash folder and a second folder for link targets. `sent` is the number of
  // requests expected in total, including the ordinary crash file added later, so 1 means that the
  // planted entry itself produced none.
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& outside)> plant;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& folder, const fs::path&) { ::mkfifo((folder / "crash-100-1.txt").c_str(), 0600); }, 1},
      {"a link to a FIFO",
       [](const fs::path& folder, const fs::path& outside) {
         ::mkfifo((outside / "pipe").c_str(), 0600);
         fs::create_symlink(outside / "pipe", folder / "crash-100-1.txt");
       },
       1},
      {"2 MiB of frame lines", [](const fs::path& folder, const fs::path&) { write_crash_file(folder / "crash-100-1.txt", 80000); }, 1},
      {"a link to a crash file outside the folder",
       [](const fs::path& folder, const fs::path& outside) {
         // The target is a well-formed crash file, so the only reason left to refuse the entry is
         // that it is a link.
         write_crash_file(outside / "elsewhere.txt");
         fs::create_symlink(outside / "elsewhere.txt", folder / "crash-100-1.txt");
       },
       1},
      {"10 000 files",
       [](const fs::path& folder, const fs::path&) {
         // The names run from crash-100000-1.txt to crash-109999-1.txt and the contents are all
         // valid, so nothing but the limit per start holds back the reports.
         for (int i = 0; i < 10000; ++i) write_crash_file(folder / fmt::format("crash-1{:05}-1.txt", i));
       },
       crash::kMaxCrashReportsPerStart},
      {"a link to /dev/zero",
       [](const fs::path& folder, const fs::path&) { fs::create_symlink("/dev/zero", folder / "crash-100-1.txt"); }, 1},
      {"a sparse 2 GiB file",
       [](const fs::path& folder, const fs::path&) {
         // The file begins with a proper first line, so a look at the start alone would accept it.
         // Resizing adds a hole that takes almost no disk space but reads as 2 GiB.
         std::ofstream(folder / "crash-100-1.txt") << "DUZCRASH 1\n";
         fs::resize_file(folder / "crash-100-1.txt", 2ull << 30);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccountHost host;
    const fs::path folder = host.file("crashes");
    const fs::path outside = host.file("outside");
    fs::create_directories(folder);
    fs::create_directories(outside);
    c.plant(folder, outside);
    // Counted after planting and compared at the end: clearing the crash folder has to remove the
    // link and leave its target.
    const std::size_t outside_before = entries(outside);
    write_crash_file(folder / "crash-200-2.txt");
    // Were a FIFO opened as a file, this lets the open return in the end.
    std::atomic<bool> finished{false};
    std::thread unblock([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
      while (!finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const auto& p : {folder / "crash-100-1.txt", outside / "pipe"}) {
        // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody is reading. If a
        // reader is stuck in its open, this succeeds and releases it. Without O_CREAT, a path that
        // does not exist is not created.
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    });
    fakes::FakeCrashIntake intake;
    write_config(host, R"({"telemetry-consent":true})");
    auto options = options_for({{"SENTRY_DSN", intake.dsn()}}, folder, {"127.0.0.1"});
    // The in-place runner from options_for would read the folder inside init, and the time
    // measured below would then say nothing about the caller's thread.
    options.run_in_background = {};  // the program's own: off the caller's thread
    log::ScopedLogCapture logs;
    {
      CrashReporting reporting(std::move(options));
      auto t0 = std::chrono::steady_clock::now();
      reporting.init(host);
      // Half a second is far below the six seconds after which the helper thread would release a
      // blocked open, so a start held up by a FIFO cannot pass.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << "init waited for the folder";
      // Both parts are awaited because the work runs on another thread: the folder must be cleared
      // and the summary must have been logged.
      EXPECT_TRUE(eventually([&] { return crash_entries(folder) == 0 && logs.contains("crash folder: "); }))
          << crash_entries(folder) << " entries left";
      EXPECT_TRUE(intake.peer().wait_for_requests(c.sent));
      reporting.close(std::chrono::seconds(5));
    }
    // The flag lets the helper finish early where it would otherwise wait out its six seconds. It
    // must be joined, since destroying a running std::thread ends the process.
    finished = true;
    unblock.join();
    EXPECT_EQ(intake.peer().request_count(), c.sent);
    std::size_t warnings = 0;
    // The total covers warnings from any source, so ten thousand dropped files must still give a
    // single line.
    for (const auto& r : logs.records()) warnings += r.level == log::Level::Warn;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(logs.contains("crash folder: ", log::Level::Warn));
    EXPECT_EQ(entries(outside), outside_before) << "what a link pointed at stays";
    for (const auto& r : intake.peer().requests()) EXPECT_LE(r.body.size(), crash::kMaxEnvelopeBytes);
  }
}

// A client of its own, sending to `intake`.
tl::expected<std::shared_ptr<crash::CrashClient>, std::string> client_for(fakes::FakeCrashIntake& intake) {
  // Builds the client directly, without the consent check that CrashReporting makes, so these
  // tests see only its queueing and sending.
  auto dsn = crash::parse_dsn(intake.dsn());
  if (!dsn) return tl::unexpected(std::string("no DSN"));
  crash::ClientOptions options;
  options.dsn = *dsn;
  options.release = "t";
  return crash::CrashClient::start(options);
}

TEST(CrashClient, AnEnvelopeAboveTheCapIsNotSent) {
  fakes::FakeCrashIntake intake;
  auto client = client_for(intake);
  ASSERT_TRUE(client);
  log::ScopedLogCapture logs;
  // The message alone is as long as the cap, so the envelope around it must exceed it. The report
  // is refused when it is handed in, before anything is sent.
  EXPECT_FALSE((*client)->capture({{"message", std::string(crash::kMaxEnvelopeBytes, 'x')}}));
  // The refusal concerns one report only, and the client goes on accepting others.
  EXPECT_TRUE((*client)->capture({{"message", "small"}}));
  ASSERT_TRUE(intake.peer().wait_for_requests(1));
  (*client)->close(std::chrono::seconds(2));
  EXPECT_EQ(intake.peer().request_count(), 1u);
  EXPECT_TRUE(logs.contains("crash report dropped: its envelope", log::Level::Warn));
}

TEST(CrashClient, CloseGivesUpWithinItsBoundAgainstASilentIntake) {
  // The second argument makes the intake accept a request without answering it, so the sender
  // stays occupied with the first report.
  fakes::FakeCrashIntake intake("42", true);
  auto client = client_for(intake);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->capture({{"message", "one"}}));
  ASSERT_TRUE((*client)->capture({{"message", "two"}}));
  // Waiting here makes sure one report is already in transit when close is called, while the
  // second has yet to be delivered.
  ASSERT_TRUE(intake.peer().wait_for_requests(1));
  auto start = std::chrono::steady_clock::now();
  (*client)->close(std::chrono::seconds(2));
  auto took = std::chrono::steady_clock::now() - start;
  // With a bound of 2 s, the upper limit leaves 600 ms for scheduling. The lower one shows that
  // close did wait for the outstanding reports and did not give up at once.
  EXPECT_LT(took, std::chrono::milliseconds(2600));
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  // After close a report is refused and not queued, as no sender would be left to take it.
  EXPECT_FALSE((*client)->capture({{"message", "late"}}));
  intake.peer().stop();
}

}  // namespace
}  // namespace duz::account
