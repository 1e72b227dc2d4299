// Single instance over the Unix socket: the first claim binds, a later one hands over, a
// stale socket file is replaced, and the hand-over text round-trips. A second start never
// becomes a second instance: an argument list past the hand-over's cap hands over its first
// link, and whatever else occupies the socket's path, or an instance that takes no hand-over,
// is an error it reports.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "framework/gtk/single_instance.hpp"

namespace duz::framework::gtk {
namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char templ[] = "/tmp/duz-instance-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      ::usleep(1000);  // the peer has not closed yet
      continue;
    }
    return out;
  }
}

TEST(SingleInstance, SecondClaimHandsItsArgumentsToTheFirst) {
  TempDir dir;
  std::string path = (dir.path / "app" / "instance.sock").string();
  auto first = claim_instance(path, {{"duz"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SecondInstance self{{"duz", "velmora-voice://auth?code=1", "ü"}, "/home/me"};
  auto second = claim_instance(path, self);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);

  int conn = accept_same_user(first->listen_fd).fd;
  ASSERT_GE(conn, 0);
  auto handed = parse_handover(read_all(conn));
  ::close(conn);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(handed->argv, self.argv);
  EXPECT_EQ(handed->cwd, self.cwd);
  EXPECT_EQ(accept_same_user(first->listen_fd).fd, -1);  // nobody else waits
  ::close(first->listen_fd);
}

// The socket's folder is made private only when it is the program's own: a shared temporary
// folder (sticky, writable by all) keeps its mode, since tightening it would lock every other
// user out of it; the socket itself is the user's alone either way. Missing folders above it
// are made, as private as the last.
TEST(SingleInstance, ASharedFolderKeepsItsModeAndMissingFoldersAreMade) {
  TempDir dir;
  const auto shared = dir.path / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto first = claim_instance((shared / "instance.sock").string(), {{"duz"}, "/"});
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat((shared / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ::close(first->listen_fd);

  const auto deep = dir.path / "a" / "b" / "app";
  auto nested = claim_instance((deep / "instance.sock").string(), {{"duz"}, "/"});
  ASSERT_TRUE(nested) << nested.error();
  for (const auto& folder : {dir.path / "a", dir.path / "a" / "b", deep}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ::close(nested->listen_fd);
}

TEST(SingleInstance, StaleSocketFileIsReplaced) {
  TempDir dir;
  std::string path = (dir.path / "app" / "instance.sock").string();
  auto gone = claim_instance(path, {{"duz"}, "/"});
  ASSERT_TRUE(gone && gone->primary);
  ::close(gone->listen_fd);  // the first instance died without removing its socket
  ASSERT_TRUE(std::filesystem::exists(path));
  auto next = claim_instance(path, {{"duz"}, "/"});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->primary);
  ::close(next->listen_fd);
}

// A socket address holds only 107 bytes of path; a deeper folder still gets one instance.
TEST(SingleInstance, ASocketPathPastTheAddressLengthStillServesOneInstance) {
  TempDir dir;
  auto deep = dir.path / std::string(60, 'a') / std::string(60, 'b');
  std::filesystem::create_directories(deep);
  std::string path = (deep / "app" / "instance.sock").string();
  ASSERT_GT(path.size(), 108u);
  auto first = claim_instance(path, {{"duz"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  EXPECT_TRUE(std::filesystem::is_socket(path));
  auto second = claim_instance(path, {{"duz", "velmora-voice://auth?code=deep"}, "/"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);
  int conn = accept_same_user(first->listen_fd).fd;
  ASSERT_GE(conn, 0);
  auto handed = parse_handover(read_all(conn));
  ::close(conn);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(handed->argv.back(), "velmora-voice://auth?code=deep");
  ::close(first->listen_fd);
}

TEST(SingleInstance, HandoverTextRejectsMalformedInput) {
  EXPECT_TRUE(parse_handover(handover_text({{"a", "b"}, "/x"})));
  for (const char* bad : {"", "{}", "[]", R"({"argv":"a"})", R"({"argv":[1]})", "{"}) {
    EXPECT_FALSE(parse_handover(bad)) << bad;
  }
}

bool is_link(std::string_view arg) { return arg.rfind("velmora-voice://", 0) == 0; }

// Claims on a thread of its own while this one reads whatever hand-overs reach `listen_fd`,
// as the running instance would; the claim's answer (none when it did not end within 10 s).
struct ClaimSeen {
  std::optional<tl::expected<InstanceClaim, std::string>> claim;
  std::vector<std::string> received;
};
ClaimSeen claim_beside(int listen_fd, const std::string& path, const SecondInstance& self, const HandoverOptions& options) {
  auto promise = std::make_shared<std::promise<tl::expected<InstanceClaim, std::string>>>();
  auto future = promise->get_future();
  std::thread([promise, path, self, options] { promise->set_value(claim_instance(path, self, options)); }).detach();
  ClaimSeen seen;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{listen_fd, POLLIN, 0};
    if (listen_fd >= 0 && ::poll(&p, 1, 20) == 1) {
      int conn = accept_same_user(listen_fd).fd;
      if (conn >= 0) {
        seen.received.push_back(read_all(conn));
        ::close(conn);
      }
      continue;
    }
    if (future.wait_for(std::chrono::milliseconds(listen_fd >= 0 ? 0 : 20)) == std::future_status::ready) {
      seen.claim = future.get();
      break;
    }
  }
  return seen;
}

TEST(SingleInstance, AnArgumentListPastTheCapHandsOverItsFirstLinkOnly) {
  TempDir dir;
  std::string path = (dir.path / "app" / "instance.sock").string();
  auto first = claim_instance(path, {{"duz"}, "/"});
  ASSERT_TRUE(first && first->primary);
  HandoverOptions options{is_link, std::chrono::seconds(5)};

  // 1.1 MB of arguments around the link: the program path and the link go, the rest is dropped.
  SecondInstance big{{"duz", "--flag"}, "/home/me"};
  for (int i = 0; i < 11; ++i) big.argv.push_back(std::string(100'000, 'x'));
  big.argv.push_back("velmora-voice://auth?code=first");
  big.argv.push_back("velmora-voice://auth?code=second");
  auto seen = claim_beside(first->listen_fd, path, big, options);
  ASSERT_TRUE(seen.claim) << "the second start never ended";
  ASSERT_TRUE(*seen.claim) << seen.claim->error();
  EXPECT_FALSE((*seen.claim)->primary);
  ASSERT_EQ(seen.received.size(), 1u);
  auto handed = parse_handover(seen.received[0]);
  ASSERT_TRUE(handed) << handed.error();
  ASSERT_EQ(handed->argv.size(), 2u) << "the whole list went";
  EXPECT_EQ(handed->argv[0], "duz");
  EXPECT_EQ(handed->argv[1], "velmora-voice://auth?code=first");
  EXPECT_EQ(handed->cwd, "/home/me");

  // A list just under the cap goes whole.
  SecondInstance fits{{"duz", "velmora-voice://auth?code=whole", std::string(kMaxHandoverBytes - 200, 'y')}, "/"};
  seen = claim_beside(first->listen_fd, path, fits, options);
  ASSERT_TRUE(seen.claim && *seen.claim);
  ASSERT_EQ(seen.received.size(), 1u);
  EXPECT_TRUE(parse_handover(seen.received[0])->argv == fits.argv);

  // A link that alone is past the cap cannot be handed over: the second start says so and
  // sends nothing.
  SecondInstance huge{{"duz", "velmora-voice://auth?code=" + std::string(kMaxHandoverBytes, 'z')}, "/"};
  seen = claim_beside(first->listen_fd, path, huge, options);
  ASSERT_TRUE(seen.claim) << "the second start never ended";
  ASSERT_FALSE(*seen.claim);
  EXPECT_NE(seen.claim->error().find("too long"), std::string::npos) << seen.claim->error();
  EXPECT_TRUE(seen.received.empty());
  ::close(first->listen_fd);
}

// What a claim finds at the socket's path that is not a live instance of this user, or an
// instance that takes no hand-over: an error to report, never a second instance, and the
// thing there is left alone.
TEST(SingleInstance, AClaimRefusesWhatItCannotHandOverTo) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<bool(const std::string&)> still_there;
    const char* error;
  };
  int busy_listener = -1;
  std::vector<int> queued;
  std::vector<Case> cases = {
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       [](const std::string& p) { return std::filesystem::is_directory(p); }, "not a socket"},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; },
       [](const std::string& p) { return std::filesystem::is_regular_file(p); }, "not a socket"},
      {"a link to a socket elsewhere",
       [](const std::string& p) { std::filesystem::create_symlink("/run/elsewhere.sock", p); },
       [](const std::string& p) { return std::filesystem::is_symlink(p); }, "not a socket"},
      {"an instance whose queue stays full",
       [&](const std::string& p) {
         auto claim = claim_instance(p, {{"duz"}, "/"});
         ASSERT_TRUE(claim && claim->primary);
         busy_listener = claim->listen_fd;
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
         for (;;) {
           int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
           if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
             ::close(fd);
             break;
           }
           queued.push_back(fd);
         }
       },
       [](const std::string& p) { return std::filesystem::is_socket(p); }, "did not take"},
  };
  if (::getuid() == 0) {
    cases.push_back({"another user's socket",
                     [](const std::string& p) {
                       sockaddr_un addr{};
                       addr.sun_family = AF_UNIX;
                       std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
                       int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                       ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
                       ::close(fd);
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     [](const std::string& p) {
                       struct stat st {};
                       return ::lstat(p.c_str(), &st) == 0 && st.st_uid == 65534u;
                     },
                     "another user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.path / "app");
    ::chmod((dir.path / "app").c_str(), 0700);
    std::string path = (dir.path / "app" / "instance.sock").string();
    c.make(path);
    auto seen = claim_beside(-1, path, {{"duz", "velmora-voice://auth?code=1"}, "/"},
                             HandoverOptions{is_link, std::chrono::milliseconds(200)});
    if (!seen.claim) {
      ADD_FAILURE() << "the claim never ended";
      continue;
    }
    if (*seen.claim) {
      ADD_FAILURE() << "it became an instance of its own";
      if ((*seen.claim)->primary) ::close((*seen.claim)->listen_fd);
      continue;
    }
    EXPECT_NE(seen.claim->error().find(c.error), std::string::npos) << seen.claim->error();
    EXPECT_NE(seen.claim->error().find(path), std::string::npos) << seen.claim->error();
    EXPECT_TRUE(c.still_there(path));
  }
  for (int fd : queued) ::close(fd);
  if (busy_listener >= 0) ::close(busy_listener);
}

TEST(SingleInstance, SocketPathLivesInTheRuntimeFolder) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(instance_socket_path("app.velmora.duzivuroveri"), "/run/user/4242/app.velmora.duzivuroveri/instance.sock");
}

}  // namespace
}  // namespace duz::framework::gtk
