// The program on the desktop host, driven from outside: its windows as the X server sees
// them, the fixture page's checks of the page protocol, second starts (also beside hostile
// peers of the instance socket and with something else at its path), and the exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_program.hpp"

namespace duz::e2e {
namespace {

namespace fs = std::filesystem;

ProgramOptions fixture_pages() {
  ProgramOptions o;
  o.env["DUZIVUROVERI_TEST_PAGES"] = DUZ_FIXTURE_PAGES;
  return o;
}

// KiB of System V shared memory present in a process: cairo's pool for uploads to the X server.
long shared_upload_kib(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  long kib = 0;
  bool in_segment = false;
  for (std::string line; std::getline(smaps, line);) {
    const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ');
    if (header) {
      in_segment = line.find("/SYSV") != std::string::npos;
    } else if (in_segment && line.rfind("Rss:", 0) == 0) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

TEST(GtkHost, PillStartsHiddenAtItsPlaceAndTheDashboardShowsAfterItsFirstLoad) {
  Program program(test_folder("start"), {});
  auto pill_xid = program.xid("main");
  auto dashboard_xid = program.xid("dashboard");
  ASSERT_TRUE(pill_xid && dashboard_xid) << program.stderr_text();

  auto pill = x_window_info(*pill_xid);
  ASSERT_TRUE(pill);
  EXPECT_FALSE(pill->viewable);
  EXPECT_TRUE(pill->override_redirect);  // outside the window manager, so its input shape holds
  EXPECT_EQ(pill->depth, 32);            // an RGBA visual: the page's transparency shows
  EXPECT_EQ(pill->x, 832);
  EXPECT_EQ(pill->y, 885);
  EXPECT_EQ(pill->width, 200);
  EXPECT_EQ(pill->height, 134);

  ASSERT_TRUE(program.wait_page_load("dashboard"));
  std::optional<XWindowInfo> dashboard;
  ASSERT_TRUE(eventually([&] {
    dashboard = x_window_info(*dashboard_xid);
    return dashboard && dashboard->viewable;
  })) << "the dashboard never became visible";
  EXPECT_EQ(dashboard->width, 1366);
  EXPECT_EQ(dashboard->height, 860);
  EXPECT_FALSE(dashboard->override_redirect);
  EXPECT_FALSE(x_window_info(*pill_xid)->viewable);  // nobody signed in: the pill stays hidden
  // The page's background, which the window also has, shows once the page painted.
  EXPECT_TRUE(wait_painted(dashboard->x + 20, dashboard->y + 20, "#f4f1ea")) << pixel_at(dashboard->x + 20, dashboard->y + 20);
  EXPECT_TRUE(wait_drawn(*dashboard)) << "the dashboard page drew nothing";
  screenshot("dashboard");
  screenshot("pill-hidden", XWindowInfo{832, 885, 200, 134, false, true});
  // The page's first frames went to the X server through cairo's shared memory (4.6 MiB a
  // frame at this size, several in a row); once the window has stopped painting, the pool goes.
  long upload_kib = 0;
  EXPECT_TRUE(eventually([&] { return (upload_kib = shared_upload_kib(program.pid())) < 1024; }, 10s))
      << upload_kib << " KiB of upload memory still held while nothing paints";

  // The browser's sign-in return reaches this program: it is the user's handler of its scheme.
  std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  std::string entry = run_command("cat '" + (data / "applications/app.velmora.duzivuroveri.desktop").string() + "'");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/velmora-voice;"), std::string::npos) << entry;
  EXPECT_NE(entry.find(std::string("Exec=\"") + DUZ_PROGRAM_PATH + "\" %u"), std::string::npos) << entry;
  std::string defaults = run_command("cat '" + (config / "mimeapps.list").string() + "'");
  EXPECT_NE(defaults.find("x-scheme-handler/velmora-voice=app.velmora.duzivuroveri.desktop"), std::string::npos)
      << defaults;
  EXPECT_EQ(run_command("xdg-mime query default x-scheme-handler/velmora-voice"), "app.velmora.duzivuroveri.desktop\n");

  EXPECT_EQ(program.stop(), 0);
}

TEST(GtkHost, FixturePageSpeaksThePageProtocol) {
  Program program(test_folder("fixture"), fixture_pages());
  ASSERT_TRUE(program.wait_event("fixture:done")) << program.stderr_text();
  std::set<std::string> passed;
  for (const auto& r : program.events("fixture:result")) {
    const auto& p = r["payload"];
    EXPECT_TRUE(p["ok"].get<bool>()) << p["name"] << ": " << json::dump(p["detail"]);
    if (p["ok"].get<bool>()) passed.insert(p["name"].get<std::string>());
  }
  for (const char* name : {"inline-script-blocked", "inline-style-applies", "own-command-answer", "own-command-error",
                           "unknown-command", "denied-plugin-call", "opener-scope", "app-version", "deep-link-current",
                           "inner-size", "is-maximized", "toggle-maximize", "events-in-order", "unlisten", "emit-to", "program-event", "pill-takes-no-focus",
                           "foreign-frame-no-host"}) {
    EXPECT_TRUE(passed.count(name)) << name << " did not pass";
  }
  // Navigating away is refused and the page stays on our origin, still able to call.
  auto still = program.wait_event("fixture:still-here");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->at("payload"), "duz://localhost/index.html");
  EXPECT_TRUE(program.wait_stderr("refused to open http://127.0.0.1:45678/elsewhere"));
  // The frame of another origin never reached the host: no call of id 999 was answered, and
  // the host saw no message from it.
  EXPECT_EQ(program.stderr_text().find("ignored a message"), std::string::npos);

  // Signing in revealed the pill, which its page had sized and reported ready.
  auto ready = program.wait_event("fixture:pill-ready");
  ASSERT_TRUE(ready);
  auto pill_xid = program.xid("main");
  ASSERT_TRUE(pill_xid);
  std::optional<XWindowInfo> pill;
  ASSERT_TRUE(eventually([&] {
    pill = x_window_info(*pill_xid);
    return pill && pill->viewable && pill->width == 240 && pill->height == 60 && pill->x == 840 && pill->y == 900;
  })) << "pill at " << (pill ? pill->x : -1) << "," << (pill ? pill->y : -1) << " " << (pill ? pill->width : -1) << "x"
      << (pill ? pill->height : -1);
  // Its page heard of the new size, in physical pixels.
  EXPECT_TRUE(program.wait_record([](const Json& r) {
    return r.value("event", "") == "window:resized" && r["to"] == "main" && r["payload"] == Json{{"width", 240}, {"height", 60}};
  }));
  // The capsule's colour at its middle, the desktop behind its transparent corner.
  EXPECT_TRUE(wait_painted(pill->x + 60, pill->y + 30, "#1f2430")) << pixel_at(pill->x + 60, pill->y + 30);
  EXPECT_NE(pixel_at(pill->x + 1, pill->y + 1), "#1f2430");
  screenshot("pill", XWindowInfo{pill->x - 20, pill->y - 20, pill->width + 40, pill->height + 40, true, true});

  // Closing the dashboard hides it; the window and its page stay.
  auto closed = program.wait_event("fixture:closed");
  ASSERT_TRUE(closed) << program.stderr_text();
  EXPECT_EQ(closed->at("payload"), false);
  auto dashboard_xid = program.xid("dashboard");
  ASSERT_TRUE(dashboard_xid);
  EXPECT_TRUE(eventually([&] {
    auto d = x_window_info(*dashboard_xid);
    return d && !d->viewable;
  }));
  screenshot("fixture-after-close");

  // Dragging the pill: the window manager does not move an override-redirect window, the
  // host follows the pointer itself.
  int cx = pill->x + 120, cy = pill->y + 30;
  run_command("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1");
  ASSERT_TRUE(program.wait_event("fixture:drag-started")) << program.stderr_text();
  run_command("xdotool mousemove " + std::to_string(cx + 60) + " " + std::to_string(cy - 40) + " sleep 0.2 mousemove " +
              std::to_string(cx + 100) + " " + std::to_string(cy - 50) + " sleep 0.2 mouseup 1");
  EXPECT_TRUE(eventually([&] {
    pill = x_window_info(*pill_xid);
    return pill && pill->x == 940 && pill->y == 850;
  })) << "pill at " << (pill ? pill->x : -1) << "," << (pill ? pill->y : -1);
  EXPECT_EQ(program.stop(), 0);
}

TEST(GtkHost, SecondStartHandsItsLinkToTheRunningInstanceAndExits) {
  auto folder = test_folder("second");
  Program first(folder, fixture_pages());
  ASSERT_TRUE(first.wait_page_load("dashboard")) << first.stderr_text();

  const std::string link = "velmora-voice://auth/callback?code=abc123";
  auto second_folder = folder / "second";
  std::filesystem::create_directories(second_folder);
  ProgramOptions options = fixture_pages();
  options.args = {link};
  // The same instance socket as the first one.
  options.env["DUZIVUROVERI_TEST_INSTANCE_SOCKET"] = (folder / "instance" / "instance.sock").string();
  Program second(second_folder, options);
  EXPECT_EQ(second.wait_exit(), 0);

  // Once from the deep-link service, once from the program's own hand-over.
  ASSERT_TRUE(eventually([&] { return first.events("deep-link://new-url").size() >= 2; }));
  for (const auto& e : first.events("deep-link://new-url")) EXPECT_EQ(e["payload"], Json::array({link}));
  EXPECT_TRUE(second.records().empty());  // the second process opened no window

  // A link whose scheme is in capitals is only the deep-link service's.
  ProgramOptions upper = options;
  upper.args = {"VELMORA-VOICE://auth/callback?code=x"};
  auto third_folder = folder / "third";
  std::filesystem::create_directories(third_folder);
  Program third(third_folder, upper);
  EXPECT_EQ(third.wait_exit(), 0);
  ASSERT_TRUE(first.wait_record([](const Json& r) {
    return r.value("host", "") == "second_instance" && r["argv"].size() == 2 &&
           r["argv"][1] == "VELMORA-VOICE://auth/callback?code=x";
  }));
  ASSERT_TRUE(eventually([&] { return first.events("deep-link://new-url").size() >= 3; }));
  EXPECT_EQ(first.events("deep-link://new-url").size(), 3u);

  EXPECT_EQ(first.stop(), 0);
}

// An instance socket path in the test desktop's runtime folder, short enough for a socket
// address (the build folder may be too deep for one).
fs::path short_socket_path(const std::string& name) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  auto path = fs::path(run ? run : "/tmp") / name / "instance.sock";
  fs::remove_all(path.parent_path());
  return path;
}

// A connection to the instance socket that never sends anything; -1 when the instance took
// none within `limit` (its queue stayed full).
int silent_connection(const fs::path& socket_path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    int error = errno;
    ::close(fd);
    if (error != EAGAIN || std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(1ms);
  }
}

// True once the instance has closed every one of `fds` (each reads end of file).
bool all_closed_by_peer(const std::vector<int>& fds) {
  for (int fd : fds) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  }
  return true;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// User and system time of one process, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

struct DescriptorLimit {
  rlimit saved{};
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  bool set(rlim_t soft) {
    rlimit r = saved;
    r.rlim_cur = soft;
    return soft <= saved.rlim_max && ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  }
};

// Other programs of the same user at the instance socket: connections that never send, one
// second start with an argument list far past what a hand-over carries, and a flood of 1100
// silent connections against an instance under the usual limit of 1024 descriptors. After
// each, a real second start with a link ends at once and its link arrives.
TEST(GtkHost, SecondStartsGetThroughHostileHandOvers) {
  DescriptorLimit limit;
  if (limit.saved.rlim_max < 1400) GTEST_SKIP() << "the flood needs 1400 descriptors in this process";
  auto folder = test_folder("hostile-handover");
  // In the short runtime folder, so that this test's own connections can name it.
  const fs::path socket_path = short_socket_path("hostile-handover");
  ProgramOptions first_options = fixture_pages();
  first_options.env["DUZIVUROVERI_TEST_INSTANCE_SOCKET"] = socket_path.string();
  ASSERT_TRUE(limit.set(1024));
  Program first(folder, first_options);
  ASSERT_TRUE(limit.set(std::max<rlim_t>(limit.saved.rlim_cur, 1400)));
  ASSERT_TRUE(first.wait_page_load("dashboard")) << first.stderr_text();

  int starts = 0;
  auto handed_over = [&](const std::vector<std::string>& args, const std::string& link) {
    auto second_folder = folder / ("second-" + std::to_string(++starts));
    fs::create_directories(second_folder);
    ProgramOptions options = fixture_pages();
    options.args = args;
    options.env["DUZIVUROVERI_TEST_INSTANCE_SOCKET"] = socket_path.string();
    Program second(second_folder, options);
    auto status = second.wait_exit(20s);
    EXPECT_EQ(status, std::optional<int>(0)) << link << ": " << second.stderr_text();
    EXPECT_TRUE(second.records().empty()) << "the second start opened windows of its own";
    auto record = first.wait_record(
        [&](const Json& r) { return r.value("host", "") == "second_instance" && r["argv"].size() >= 2 && r["argv"][1] == link; },
        20s);
    EXPECT_TRUE(record) << link << " never reached the running instance";
    return record ? (*record)["argv"] : Json();
  };

  {
    SCOPED_TRACE("connections that never send");
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(silent_connection(socket_path, 5s));
    EXPECT_EQ(std::count(silent.begin(), silent.end(), -1), 0);
    handed_over({"velmora-voice://auth/callback?code=after-silence"}, "velmora-voice://auth/callback?code=after-silence");
    EXPECT_TRUE(eventually([&] { return all_closed_by_peer(silent); }, 30s)) << "silent connections stay open";
    for (int fd : silent) ::close(fd);
  }
  {
    SCOPED_TRACE("1.1 MB of arguments");
    const std::string link = "velmora-voice://auth/callback?code=oversized";
    std::vector<std::string> args{link};
    for (int i = 0; i < 11; ++i) args.push_back(std::string(100'000, static_cast<char>('a' + i)));
    args.push_back("velmora-voice://auth/callback?code=dropped");
    auto argv = handed_over(args, link);
    // The running instance uses the first link: that is what reaches it, the rest is dropped.
    EXPECT_EQ(argv, Json::array({DUZ_PROGRAM_PATH, link}));
  }
  {
    SCOPED_TRACE("1100 silent connections, the instance under 1024 descriptors");
    std::vector<int> flood;
    for (int i = 0; i < 1100; ++i) {
      int fd = silent_connection(socket_path, 2s);
      if (fd < 0) break;
      flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), 1100u) << "the instance stopped taking connections";
    // It holds only a few of them, and does not spin on the rest.
    EXPECT_LT(open_descriptors(first.pid()), 400u);
    long long before = cpu_ticks(first.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double share = static_cast<double>(cpu_ticks(first.pid()) - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    EXPECT_LT(share, 0.5) << "the instance spins beside the flood";
    handed_over({"velmora-voice://auth/callback?code=after-flood"}, "velmora-voice://auth/callback?code=after-flood");
    EXPECT_TRUE(eventually([&] { return all_closed_by_peer(flood); }, 30s)) << "the flood's connections stay open";
    EXPECT_LT(open_descriptors(first.pid()), 400u);
    for (int fd : flood) ::close(fd);
  }
  EXPECT_EQ(first.stop(), 0);
}

// Something else at the instance socket's path: the program says so and does not run beside
// whatever instance that may hide, and leaves the thing alone.
TEST(GtkHost, AnOccupiedInstanceSocketPathIsReportedAndNoSecondInstanceRuns) {
  struct Occupant {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> still_there;
  };
  std::vector<Occupant> occupants = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, [](const fs::path& p) { return fs::is_directory(p); }},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "not a socket"; },
       [](const fs::path& p) { return fs::is_regular_file(p); }},
  };
  if (::getuid() == 0) {
    // A socket another user left there (only root can put one in the user's private folder).
    occupants.push_back({"another user's socket",
                         [](const fs::path& p) {
                           int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                           sockaddr_un addr{};
                           addr.sun_family = AF_UNIX;
                           std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
                           ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
                           ::close(fd);
                           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                         },
                         [](const fs::path& p) {
                           struct stat st {};
                           return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 65534;
                         }});
  }
  for (const auto& occupant : occupants) {
    SCOPED_TRACE(occupant.name);
    std::string name = occupant.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    name.erase(std::remove(name.begin(), name.end(), '\''), name.end());
    auto folder = test_folder("occupied-" + name);
    const fs::path socket_path = short_socket_path("occupied-" + name);
    fs::create_directories(socket_path.parent_path());
    fs::permissions(socket_path.parent_path(), fs::perms::owner_all);
    occupant.make(socket_path);
    ProgramOptions options = fixture_pages();
    options.env["DUZIVUROVERI_TEST_INSTANCE_SOCKET"] = socket_path.string();
    Program program(folder, options);
    auto status = program.wait_exit(20s);
    EXPECT_TRUE(status && *status != 0) << "it ran beside " << occupant.name;
    EXPECT_NE(program.stderr_text().find(socket_path.string()), std::string::npos) << program.stderr_text();
    EXPECT_TRUE(program.records().empty()) << "it opened windows";
    EXPECT_TRUE(occupant.still_there(socket_path));
  }
}

// A hang-up (the session or terminal that started the program going away) ends it as
// SIGTERM does: the loop ends, its exit work runs and it leaves with status 0.
TEST(GtkHost, HangupEndsTheProgramAsTerminationDoes) {
  auto folder = test_folder("hangup");
  Program program(folder, fixture_pages());
  ASSERT_TRUE(program.wait_page_load("dashboard")) << program.stderr_text();
  ::kill(program.pid(), SIGHUP);
  EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << program.stderr_text();
  EXPECT_FALSE(fs::exists(folder / "instance" / "instance.sock")) << "the exit work did not run";
}

}  // namespace
}  // namespace duz::e2e
