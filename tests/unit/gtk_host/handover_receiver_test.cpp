// The running instance's side of the single-instance socket against other programs of the
// same user: peers that never send, stall or send too much, a flood of connections under the
// usual limit of 1024 descriptors, and a process out of descriptors. After each a real second
// start still gets through. Time runs on a fake clock; the sockets are real.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/gtk/handover_receiver.hpp"
#include "framework/gtk/single_instance.hpp"

namespace duz::framework::gtk {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char templ[] = "/tmp/duz-receiver-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct DescriptorLimit {
  rlimit saved{};
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  bool set(rlim_t soft) const {
    rlimit r = saved;
    r.rlim_cur = soft;
    return soft <= saved.rlim_max && ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  }
};

// Open descriptors of this process; the soft limit when not even the count can be taken.
std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  if (!ec) return n;
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  return static_cast<std::size_t>(r.rlim_cur);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A client connection that has not been accepted yet; -1 when the queue stays full.
int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the running instance has closed the connection (it reads end of file).
bool closed_by_peer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct Instance {
  TempDir dir;
  std::string path = (dir.path / "app" / "instance.sock").string();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<HandoverReceiver> receiver;
  std::vector<SecondInstance> arrived;

  Instance() {
    auto claim = claim_instance(path, {{"duz"}, "/"});
    EXPECT_TRUE(claim && claim->primary);
    auto r = HandoverReceiver::create(claim->listen_fd, clock);
    EXPECT_TRUE(r) << r.error();
    receiver = std::move(*r);
  }
  // Serves the socket until it has nothing more to do now.
  void serve() {
    for (int i = 0; i < 1000; ++i) {
      for (auto& a : receiver->service()) arrived.push_back(std::move(a));
      if (!readable(receiver->fd())) return;
    }
    ADD_FAILURE() << "the receiver stays readable after serving: it would wake its loop again at once";
  }
  void advance(Duration d) {
    clock->advance(d);
    serve();
  }
  // A second start as the program makes it.
  void second_start(const SecondInstance& self) {
    auto claim = claim_instance(path, self);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_FALSE(claim->primary);
    serve();
  }
  bool arrived_with(const std::string& arg) const {
    for (const auto& a : arrived) {
      if (a.argv.size() >= 2 && a.argv[1] == arg) return true;
    }
    return false;
  }
};

// Peers that hold a connection without completing a hand-over: each is closed once its time
// is up, and at most 16 are held at once.
TEST(HandoverReceiver, PeersThatNeverCompleteAHandOverAreBoundedAndTimedOut) {
  struct Peer {
    const char* name;
    std::string sends;
  };
  const Peer peers[] = {
      {"silent", ""},
      {"stalls mid-way", R"({"argv":["duz","velmora-voice://x)"},
  };
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    Instance instance;
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
      int fd = connect_to(instance.path);
      ASSERT_GE(fd, 0);
      if (!peer.sends.empty()) {
        ASSERT_EQ(::send(fd, peer.sends.data(), peer.sends.size(), 0), static_cast<ssize_t>(peer.sends.size()));
      }
      clients.push_back(fd);
      instance.serve();
    }
    EXPECT_LE(instance.receiver->connections(), 16u);
    auto wait = instance.receiver->next_wait();
    ASSERT_TRUE(wait) << "nothing would end the held connections";
    EXPECT_LE(*wait, 2s);

    instance.second_start({{"duz", "velmora-voice://auth?code=beside"}, "/"});
    EXPECT_TRUE(instance.arrived_with("velmora-voice://auth?code=beside"));

    instance.advance(2s);
    EXPECT_EQ(instance.receiver->connections(), 0u);
    for (int fd : clients) {
      EXPECT_TRUE(closed_by_peer(fd));
      ::close(fd);
    }
    EXPECT_EQ(instance.arrived.size(), 1u);  // nothing half-sent was taken for a hand-over
  }
}

// A peer that streams more than any hand-over may be is cut off at once.
TEST(HandoverReceiver, AHandOverPastTheCapIsDropped) {
  Instance instance;
  int fd = connect_to(instance.path);
  ASSERT_GE(fd, 0);
  std::string chunk(64 * 1024, ' ');
  std::size_t sent = 0;
  while (sent <= kMaxHandoverBytes && !closed_by_peer(fd)) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    instance.serve();
  }
  instance.serve();
  EXPECT_EQ(instance.receiver->connections(), 0u);
  EXPECT_TRUE(closed_by_peer(fd));
  EXPECT_TRUE(instance.arrived.empty());
  ::close(fd);
}

// 1100 silent connections from another process, the instance under the usual limit of 1024
// descriptors: it keeps taking them (pushing out the oldest silent one), holds few
// descriptors, does not stay readable, and a second start then gets through.
TEST(HandoverReceiver, AFloodOfSilentConnectionsUnderTheUsualLimit) {
  DescriptorLimit limit;
  if (limit.saved.rlim_max < 1200) GTEST_SKIP() << "the flood needs 1200 descriptors in its process";
  Instance instance;
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The flooding program: opens 1100 connections, reports how many, holds them until told.
    ::close(to_child[1]);
    ::close(from_child[0]);
    limit.set(std::max<rlim_t>(limit.saved.rlim_cur, 1200));
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) {
      int fd = -1;
      for (int tries = 0; fd < 0 && tries < 2000; ++tries) {
        fd = connect_to(instance.path);
        if (fd < 0) ::usleep(1000);
      }
      if (fd < 0) break;
      held.push_back(fd);
    }
    int count = static_cast<int>(held.size());
    (void)!::write(from_child[1], &count, sizeof(count));
    char c;
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  ASSERT_TRUE(limit.set(1024));

  int count = -1;
  std::size_t most_descriptors = 0;
  for (;;) {
    pollfd p[2] = {{instance.receiver->fd(), POLLIN, 0}, {from_child[0], POLLIN, 0}};
    if (::poll(p, 2, 10'000) <= 0) break;
    if (p[0].revents) (void)instance.receiver->service();
    most_descriptors = std::max(most_descriptors, open_descriptors());
    if (p[1].revents) {
      if (::read(from_child[0], &count, sizeof(count)) != sizeof(count)) count = -1;
      break;
    }
  }
  EXPECT_EQ(count, 1100) << "the instance stopped taking connections";
  instance.serve();
  EXPECT_LE(instance.receiver->connections(), 16u);
  EXPECT_LT(most_descriptors, 100u);

  instance.second_start({{"duz", "velmora-voice://auth?code=after-flood"}, "/"});
  EXPECT_TRUE(instance.arrived_with("velmora-voice://auth?code=after-flood"));
  instance.advance(2s);
  EXPECT_EQ(instance.receiver->connections(), 0u);

  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(from_child[0]);
}

// Out of descriptors (the rest of the program holds them): the waiting connection cannot be
// accepted, so the listener rests for a while instead of waking the loop at once again, and
// the connection is taken once descriptors are free.
TEST(HandoverReceiver, OutOfDescriptorsTheListenerRests) {
  Instance instance;
  int client = connect_to(instance.path);
  ASSERT_GE(client, 0);
  std::string text = handover_text({{"duz", "velmora-voice://auth?code=later"}, "/"});
  ASSERT_EQ(::send(client, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::shutdown(client, SHUT_WR);

  DescriptorLimit limit;
  ASSERT_TRUE(limit.set(open_descriptors() + 8));
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  (void)instance.receiver->service();
  EXPECT_FALSE(readable(instance.receiver->fd())) << "the listener keeps the loop awake while nothing can be accepted";
  auto wait = instance.receiver->next_wait();
  ASSERT_TRUE(wait) << "the listener would never listen again";
  EXPECT_GT(*wait, 0s);
  EXPECT_LE(*wait, 1s);
  instance.advance(*wait / 2);
  EXPECT_TRUE(instance.arrived.empty());

  for (int fd : filler) ::close(fd);
  instance.advance(*wait);
  EXPECT_TRUE(instance.arrived_with("velmora-voice://auth?code=later"));
  ::close(client);
}

}  // namespace
}  // namespace duz::framework::gtk
