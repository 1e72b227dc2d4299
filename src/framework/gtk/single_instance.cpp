#include "framework/gtk/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "util/json.hpp"

namespace duz::framework::gtk {

namespace {

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

tl::expected<sockaddr_un, std::string> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return tl::unexpected(fmt::format("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Connects to a live instance; -1 when nobody listens there.
int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

tl::expected<void, std::string> hand_over(int raw_fd, const SecondInstance& self) {
  Fd fd(raw_fd);
  // Our arguments go only to a program of our own user.
  if (!peer_is_same_user(fd.fd)) return tl::unexpected(std::string("the running instance belongs to another user"));
  std::string text = handover_text(self);
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_text("handing over to the running instance"));
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.fd, SHUT_WR);
  return {};
}

tl::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(errno_text("creating " + dir.string()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return tl::unexpected(errno_text("reading " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return tl::unexpected(fmt::format("{} is not a folder of this user", dir.string()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return tl::unexpected(errno_text("securing " + dir.string()));
  return {};
}

}  // namespace

std::string instance_socket_path(const std::string& identifier) {
  std::filesystem::path base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    base = run;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".cache";
  } else {
    base = fmt::format("/tmp/duz-{}", ::getuid());
  }
  return (base / identifier / "instance.sock").string();
}

tl::expected<InstanceClaim, std::string> claim_instance(const std::string& socket_path, const SecondInstance& self) {
  auto addr = address_of(socket_path);
  if (!addr) return tl::unexpected(addr.error());
  std::filesystem::path path(socket_path);
  if (auto ok = ensure_private_folder(path.parent_path()); !ok) return tl::unexpected(ok.error());

  if (int fd = connect_to(*addr); fd >= 0) {
    if (auto r = hand_over(fd, self); !r) return tl::unexpected(r.error());
    return InstanceClaim{false, -1};
  }

  std::string lock_path = socket_path + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return tl::unexpected(errno_text("opening " + lock_path));
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return tl::unexpected(errno_text("locking " + lock_path));
  }
  // Another start may have become the instance while we waited for the lock.
  if (int fd = connect_to(*addr); fd >= 0) {
    if (auto r = hand_over(fd, self); !r) return tl::unexpected(r.error());
    return InstanceClaim{false, -1};
  }
  ::unlink(socket_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.fd < 0) return tl::unexpected(errno_text("creating the instance socket"));
  mode_t old_mask = ::umask(077);
  int bound = ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  ::umask(old_mask);
  if (bound != 0) return tl::unexpected(errno_text("binding " + socket_path));
  if (::listen(listener.fd, 16) != 0) return tl::unexpected(errno_text("listening on " + socket_path));
  return InstanceClaim{true, listener.release()};
}

Accepted accept_same_user(int listen_fd) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return Accepted{-1, errno};
  if (!peer_is_same_user(fd)) {
    ::close(fd);
    return Accepted{-1, 0};
  }
  return Accepted{fd, 0};
}

std::string handover_text(const SecondInstance& instance) {
  return json::dump(json::Json{{"argv", instance.argv}, {"cwd", instance.cwd}});
}

tl::expected<SecondInstance, std::string> parse_handover(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return tl::unexpected("malformed hand-over: " + parsed.error());
  const auto& j = *parsed;
  SecondInstance out;
  auto argv = j.is_object() ? j.find("argv") : j.end();
  if (argv == j.end() || !argv->is_array()) return tl::unexpected(std::string("malformed hand-over: no argv"));
  for (const auto& a : *argv) {
    if (!a.is_string()) return tl::unexpected(std::string("malformed hand-over: an argument is not text"));
    out.argv.push_back(a.get<std::string>());
  }
  if (auto cwd = j.find("cwd"); cwd != j.end() && cwd->is_string()) out.cwd = cwd->get<std::string>();
  return out;
}

}  // namespace duz::framework::gtk
