// Single instance over the Unix socket: the first claim binds, a later one hands over, a
// stale socket file is replaced, and the hand-over text round-trips.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

TEST(SingleInstance, HandoverTextRejectsMalformedInput) {
  EXPECT_TRUE(parse_handover(handover_text({{"a", "b"}, "/x"})));
  for (const char* bad : {"", "{}", "[]", R"({"argv":"a"})", R"({"argv":[1]})", "{"}) {
    EXPECT_FALSE(parse_handover(bad)) << bad;
  }
}

TEST(SingleInstance, SocketPathLivesInTheRuntimeFolder) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(instance_socket_path("app.velmora.duzivuroveri"), "/run/user/4242/app.velmora.duzivuroveri/instance.sock");
}

}  // namespace
}  // namespace duz::framework::gtk
