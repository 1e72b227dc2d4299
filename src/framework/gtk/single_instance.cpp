/*
 * Makes sure that one process per socket path acts as the running instance, and passes the
 * arguments of later starts to it. `claim_instance` first offers its hand-over text to whoever
 * listens on the socket; only when nobody does it takes a file lock, offers again, and then
 * replaces the stale socket with a listening one of its own. The running instance takes
 * connections through `accept_same_user`, and `parse_handover` reads the text that `handover_text`
 * wrote. Both ends check that the other belongs to the same user.
 */
#include "framework/gtk/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "util/json.hpp"

namespace duz::framework::gtk {

namespace {

// Reads `errno`, so it has to run before another system call can overwrite it.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Owns a descriptor and closes it on every way out of a scope. After `release` the caller owns it,
// and the destructor finds -1 and closes nothing.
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

// The address of the socket at `path`. A socket address holds at most 107 bytes of path, so a
// longer one names the socket through its folder's descriptor ("/proc/self/fd/N/<name>"),
// which `folder` keeps open while the address is used.
tl::expected<sockaddr_un, std::string> address_of(const std::string& path, Fd& folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = path;
  // `>=` leaves room for the terminating zero that the copy below includes.
  if (name.size() >= sizeof(addr.sun_path)) {
    std::filesystem::path p(path);
    folder.fd = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) return tl::unexpected(errno_text("opening " + p.parent_path().string()));
    name = fmt::format("/proc/self/fd/{}/{}", folder.fd, p.filename().string());
  }
  // The short form can be too long as well, when the file name itself is.
  if (name.size() >= sizeof(addr.sun_path)) return tl::unexpected(fmt::format("socket path too long: {}", path));
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  return addr;
}

// The kernel supplies these credentials, not the peer. A failed lookup counts as a stranger.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

enum class Reached { HandedOver, NobodyListens };

// Waits at most `left` in the next blocking call on `fd` (a zero time-out would wait for ever).
void limit_wait(int fd, std::chrono::steady_clock::duration left) {
  auto us = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count(), 1);
  // 2500 ms are 2'500'000 µs, which gives 2 s and 500'000 µs.
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Hands `text` to the instance listening at `path`, if one does, within `limit`.
tl::expected<Reached, std::string> hand_over_if_running(const sockaddr_un& addr, const std::string& path,
                                                        const std::string& text, std::chrono::milliseconds limit) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return tl::unexpected(errno_text("creating a socket for the hand-over"));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto late = [&] {
    return fmt::format("the running instance at {} did not take the hand-over within {} ms", path, limit.count());
  };
  // A full queue makes connect wait, up to the send time-out.
  limit_wait(fd.fd, limit);
  while (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;
    // No socket file, or a file left behind without a listener: the caller may go on to claim the
    // place.
    if (errno == ENOENT || errno == ECONNREFUSED) return Reached::NobodyListens;
    // The time-out ran out on a full queue. Somebody does listen, so this is an error and not
    // `NobodyListens`, which would let the caller replace a live instance's socket.
    if (errno == EAGAIN) return tl::unexpected(late());
    return tl::unexpected(errno_text("connecting to " + path));
  }
  // Our arguments go only to a program of our own user.
  if (!peer_is_same_user(fd.fd)) return tl::unexpected(fmt::format("the instance at {} belongs to another user", path));
  std::size_t sent = 0;
  while (sent < text.size()) {
    // The time-out applies to each send alone and a send may take only part of the text, so the
    // rest of the time is worked out anew: with a limit of 1000 ms and 600 ms gone, the next send
    // gets 400 ms.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return tl::unexpected(late());
    limit_wait(fd.fd, left);
    // Without `MSG_NOSIGNAL`, an instance that closes early would end this process with SIGPIPE;
    // now it is an ordinary error.
    ssize_t n = ::send(fd.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return tl::unexpected(late());
      return tl::unexpected(errno_text("handing over to the running instance at " + path));
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.fd, SHUT_WR);
  // The kernel has taken the whole text and the shutdown marks its end for the reader; whether the
  // instance has acted on it is not known here.
  return Reached::HandedOver;
}

// Nobody listens at `path`: only nothing, or a stale socket of this user, may be replaced.
tl::expected<void, std::string> replaceable(const std::string& path) {
  struct stat st {};
  // `lstat` judges the entry itself, so a link is reported as a link, whatever it points to.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(errno_text("reading " + path));
  }
  if (!S_ISSOCK(st.st_mode)) {
    const char* what = S_ISDIR(st.st_mode) ? "a folder" : S_ISLNK(st.st_mode) ? "a link" : S_ISREG(st.st_mode) ? "a file" : "something else";
    return tl::unexpected(fmt::format("{} is {}, not a socket: remove it", path, what));
  }
  if (st.st_uid != ::getuid()) {
    return tl::unexpected(fmt::format("the socket {} belongs to another user (uid {}): remove it", path, st.st_uid));
  }
  return {};
}

// Creates missing parents from the top down, each with mode 0700. If /a exists and /a/b/c is
// wanted, the first mkdir fails with ENOENT, /a/b is made by the inner call, then /a/b/c; /a is
// left as it was. A folder that already exists goes straight to the checks below.
tl::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
      if (auto parent = ensure_private_folder(dir.parent_path()); !parent) return parent;
      // Another start may have made the folder in the meantime, so EEXIST is no failure here.
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(errno_text("creating " + dir.string()));
    } else if (errno != EEXIST) {
      return tl::unexpected(errno_text("creating " + dir.string()));
    }
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return tl::unexpected(errno_text("reading " + dir.string()));
  // A shared temporary folder (sticky, like /tmp) is nobody's to tighten: locking it to its
  // owner would shut every other user out of it. The socket made there is the user's alone.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return tl::unexpected(fmt::format("{} is not a folder of this user", dir.string()));
  }
  // Mode 0755 leaves 055 under the mask and is tightened to 0700; a folder already at 0700 is not
  // touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return tl::unexpected(errno_text("securing " + dir.string()));
  return {};
}

}  // namespace

// An empty variable counts as unset. Two starts meet only if they arrive at the same path, so
// changing this order, or running under a different environment, separates them.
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

tl::expected<InstanceClaim, std::string> claim_instance(const std::string& socket_path, const SecondInstance& self,
                                                        const HandoverOptions& options) {
  std::filesystem::path path(socket_path);
  if (auto ok = ensure_private_folder(path.parent_path()); !ok) return tl::unexpected(ok.error());
  // Has to stay open until after `bind`: for a long path the address contains this descriptor's
  // number and names nothing once it is closed.
  Fd folder;
  auto addr = address_of(socket_path, folder);
  if (!addr) return tl::unexpected(addr.error());
  // Ready before connecting: a hand-over that cannot be made sends nothing.
  InstanceClaim secondary;
  auto text = handover_within_cap(self, options.is_link, &secondary.dropped_arguments);
  if (!text) return tl::unexpected(text.error());

  // Tried without the lock first, so a start that finds a running instance needs no lock file.
  auto reached = hand_over_if_running(*addr, socket_path, *text, options.time_limit);
  if (!reached) return tl::unexpected(reached.error());
  if (*reached == Reached::HandedOver) return secondary;

  std::string lock_path = socket_path + ".lock";
  // The lock is held until this function returns, so the second try, the unlink, `bind` and
  // `listen` form one step for other starts. Otherwise two of them could both find nobody, and the
  // later would unlink the socket the earlier had just bound.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return tl::unexpected(errno_text("opening " + lock_path));
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return tl::unexpected(errno_text("locking " + lock_path));
  }
  // Another start may have become the instance while we waited for the lock.
  reached = hand_over_if_running(*addr, socket_path, *text, options.time_limit);
  if (!reached) return tl::unexpected(reached.error());
  if (*reached == Reached::HandedOver) return secondary;
  if (auto ok = replaceable(socket_path); !ok) return tl::unexpected(ok.error());
  ::unlink(socket_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.fd < 0) return tl::unexpected(errno_text("creating the instance socket"));
  // The mask keeps group and others off the socket from the moment it exists. It belongs to the
  // whole process, so it is restored right after `bind`.
  mode_t old_mask = ::umask(077);
  int bound = ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  ::umask(old_mask);
  if (bound != 0) return tl::unexpected(errno_text("binding " + socket_path));
  // Until this succeeds, connecting is refused and looks like a stale socket; it must therefore
  // happen while the lock is still held.
  if (::listen(listener.fd, 16) != 0) return tl::unexpected(errno_text("listening on " + socket_path));
  // The caller owns the listening descriptor from here on.
  return InstanceClaim{true, listener.release(), 0};
}

// The second field tells the failures apart: an `errno` value when `accept4` failed, 0 when a
// connection came from another user and was closed. The accepted descriptor does not block, so its
// reader must expect EAGAIN.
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

// Beyond the cap, only the program's name and the first link are kept. Of five arguments with a
// link at index 3, two are sent and `*dropped` becomes 3. On an error `*dropped` stays 0, since
// nothing is sent.
tl::expected<std::string, std::string> handover_within_cap(const SecondInstance& self,
                                                           const std::function<bool(std::string_view)>& is_link,
                                                           std::size_t* dropped) {
  *dropped = 0;
  std::string whole = handover_text(self);
  if (whole.size() <= kMaxHandoverBytes) return whole;
  SecondInstance first_link{{}, self.cwd};
  if (!self.argv.empty()) first_link.argv.push_back(self.argv.front());
  // Starts at 1 because the program's name is already in. With no `is_link` given, no argument is
  // kept.
  for (std::size_t i = 1; i < self.argv.size(); ++i) {
    if (is_link && is_link(self.argv[i])) {
      first_link.argv.push_back(self.argv[i]);
      break;
    }
  }
  std::string text = handover_text(first_link);
  if (text.size() > kMaxHandoverBytes) {
    return tl::unexpected(fmt::format("{} too long to hand over to the running instance ({} bytes, at most {})",
                                      first_link.argv.size() > 1 ? "the link is" : "the program's path and folder are",
                                      text.size(), kMaxHandoverBytes));
  }
  *dropped = self.argv.size() - first_link.argv.size();
  return text;
}

tl::expected<SecondInstance, std::string> parse_handover(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return tl::unexpected("malformed hand-over: " + parsed.error());
  const auto& j = *parsed;
  SecondInstance out;
  // A text that is not an object takes the same way out as one without "argv".
  auto argv = j.is_object() ? j.find("argv") : j.end();
  if (argv == j.end() || !argv->is_array()) return tl::unexpected(std::string("malformed hand-over: no argv"));
  for (const auto& a : *argv) {
    // One bad argument refuses the whole text, so the positions of the others never shift.
    if (!a.is_string()) return tl::unexpected(std::string("malformed hand-over: an argument is not text"));
    out.argv.push_back(a.get<std::string>());
  }
  // The folder is optional: if it is missing or not text, `cwd` keeps its initial value.
  if (auto cwd = j.find("cwd"); cwd != j.end() && cwd->is_string()) out.cwd = cwd->get<std::string>();
  return out;
}

}  // namespace duz::framework::gtk
