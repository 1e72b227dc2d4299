/*
 * Turns kernel inotify records into FolderEvent values and passes them to one handler.
 * make_inotify_watch creates the two descriptors, watch registers the folder and remembers the
 * names to match, and wait_and_dispatch then blocks, drains the queue and calls the handler on the
 * calling thread. The watch descriptors stored by watch decide which records dispatch keeps, so
 * watch has to run before events can arrive. Read and poll errors reach the same handler as
 * unexpected values.
 */
#include "settings/linux/inotify_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace duz::settings {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR is a condition, not an event: adding the watch fails when the path is not a folder.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

// Reads errno, so it must run before another call can overwrite it.
std::string errno_text() { return std::string(std::strerror(errno)); }

// A mask may carry several bits, so the order of the tests decides: overflow wins over everything,
// and creation over modification. Records the kernel sends unasked, such as IN_IGNORED, end as
// Other.
FolderEvent::Kind kind_of(std::uint32_t mask) {
  if (mask & IN_Q_OVERFLOW) return FolderEvent::Kind::Overflow;
  if (mask & IN_CREATE) return FolderEvent::Kind::Created;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO)) return FolderEvent::Kind::Modified;
  if (mask & IN_DELETE) return FolderEvent::Kind::Removed;
  return FolderEvent::Kind::Other;
}

// Owns both descriptors from construction on and closes them in its destructor, which also ends
// the kernel's watches.
class InotifyWatch final : public FolderWatch {
 public:
  InotifyWatch(int fd, int wake_fd, FolderEventHandler handler) : fd_(fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}
  ~InotifyWatch() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  void interrupt() override {
    // Never read back: once interrupted, the watch stays so.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  tl::expected<void, std::string> watch(const fs::path& folder, const std::string& file_name) override {
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) return tl::unexpected(errno_text());
    folder_wd_ = wd;
    file_name_ = file_name;
    std::error_code ec;
    fs::path link = folder / file_name;
    // symlink_status looks at the link itself, where status would follow it. With settings.json
    // linked to /dots/conf.json, /dots becomes the second watched folder and conf.json the name to
    // match there.
    if (fs::is_symlink(fs::symlink_status(link, ec))) {
      fs::path target = fs::weakly_canonical(link, ec);
      if (!ec && !target.filename().empty()) {
        target_name_ = target.filename().string();
        fs::path target_folder = target.parent_path();
        int target_wd = ::inotify_add_watch(fd_, target_folder.c_str(), kMask);
        // A target folder that cannot be watched leaves the link's own folder watched.
        if (target_wd >= 0) target_wd_ = target_wd;
      }
    }
    return {};
  }

  void wait_and_dispatch(std::optional<Duration> timeout) override {
    // poll takes -1 as no time limit. A negative timeout becomes 0, an immediate check, and one
    // too long for an int is cut to the largest int.
    int ms = -1;
    if (timeout) {
      auto wanted = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
      ms = static_cast<int>(std::clamp<decltype(wanted)>(wanted, 0, std::numeric_limits<int>::max()));
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(p, 2, ms);
    if (ready < 0) {
      // A signal merely ends this wait early; other failures go to the handler.
      if (errno != EINTR) handler_(tl::unexpected(errno_text()));
      return;
    }
    // An interrupt takes precedence: events already queued are left unread.
    if (ready == 0 || (p[1].revents & POLLIN)) return;
    read_events();
  }

 private:
  void read_events() {
    // The records are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t length = ::read(fd_, buffer, sizeof(buffer));
      if (length < 0) {
        // The descriptor is non-blocking, so EAGAIN means the queue is drained and is the normal
        // way out.
        if (errno != EAGAIN && errno != EINTR) handler_(tl::unexpected(errno_text()));
        return;
      }
      if (length == 0) return;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: the 16-byte header is followed by len bytes of name, so a len of
        // 16 moves on by 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        dispatch(*event);
      }
    }
  }

  void dispatch(const inotify_event& event) {
    FolderEvent out;
    out.kind = kind_of(event.mask);
    // An overflow record belongs to no watch (its wd is -1), so it must be handled before the
    // descriptor checks and carries no names.
    if (out.kind == FolderEvent::Kind::Overflow) {
      handler_(out);
      return;
    }
    // The kernel pads the name with NUL bytes; building from the C string drops them.
    std::string name = event.len > 0 ? std::string(event.name) : std::string();
    // When link and target share a folder, inotify returns the same descriptor for both, so this
    // test and the folder_wd_ test can hold together.
    const bool in_target_folder = target_wd_ && event.wd == *target_wd_;
    if (event.wd != folder_wd_ && !in_target_folder) return;
    if (in_target_folder && name == target_name_) {
      name = file_name_;  // the link's target, reported under the link's name
    } else if (event.wd != folder_wd_) {
      return;  // in the target's folder only the target counts
    }
    if (name.empty()) return;
    out.names.push_back(std::move(name));
    handler_(out);
  }

  int fd_;
  int wake_fd_;
  FolderEventHandler handler_;
  int folder_wd_ = -1;
  std::optional<int> target_wd_;
  std::string file_name_;
  std::string target_name_;
};

}  // namespace

tl::expected<std::unique_ptr<FolderWatch>, std::string> make_inotify_watch(FolderEventHandler handler) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno_text());
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    // The text is taken before close, which may change errno.
    auto why = errno_text();
    ::close(fd);
    return tl::unexpected(why);
  }
  return std::unique_ptr<FolderWatch>(std::make_unique<InotifyWatch>(fd, wake_fd, std::move(handler)));
}

}  // namespace duz::settings
