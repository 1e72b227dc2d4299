#include "util/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace duz::files {

namespace fs = std::filesystem;

namespace {

std::string system_reason(int error) { return std::strerror(error); }

// The file a save must replace: the end of the chain of symbolic links that `file` starts,
// when that is a regular file, or a name that does not exist yet in an existing folder (a
// dangling link names the file to create). Else `file` itself: a link to a device, a FIFO or
// a folder is no settings file to write into, and the save replaces the link.
fs::path write_target(const fs::path& file) {
  fs::path target = file;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    if (ec || !fs::is_symlink(status)) break;
    if (hops == 40) return file;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return file;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  if (target == file) return file;
  std::error_code ec;
  const auto status = fs::status(target, ec);
  if (fs::is_regular_file(status)) return target;
  if (!fs::exists(status) && fs::is_directory(fs::status(target.parent_path(), ec))) return target;
  return file;
}

tl::expected<void, std::string> write_all(int fd, std::string_view contents) {
  std::size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(system_reason(n < 0 ? errno : EIO));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Flushes a folder's entries (a rename in it) to the disk; a file system that cannot is no error.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

constexpr std::string_view kTempSuffix = ".tmp";

}  // namespace

tl::expected<void, std::string> write_file_replacing(const fs::path& file, std::string_view contents) {
  const fs::path target = write_target(file);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return tl::unexpected(fmt::format("could not create {}: {}", target.parent_path().string(), ec.message()));
  }
  fs::path temp = target;
  temp += fmt::format(".{}{}", static_cast<long>(getpid()), kTempSuffix);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(fmt::format("could not write {}: {}", temp.string(), system_reason(errno)));
  auto written = write_all(fd, contents);
  // The data must be on the disk before the rename makes it the file: else a crash can leave
  // an empty file where the old one was.
  if (written && ::fsync(fd) != 0) written = tl::unexpected(system_reason(errno));
  if (::close(fd) != 0 && written) written = tl::unexpected(system_reason(errno));
  if (!written) {
    fs::remove(temp, ec);
    return tl::unexpected(fmt::format("could not write {}: {}", temp.string(), written.error()));
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return tl::unexpected(fmt::format("could not replace {}: {}", target.string(), ec.message()));
  }
  sync_folder(target.parent_path());
  return {};
}

void remove_stale_temporaries(const fs::path& file) {
  const fs::path target = write_target(file);
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(target.has_parent_path() ? target.parent_path() : fs::path("."), ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() + kTempSuffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - kTempSuffix.size(), kTempSuffix.size(), kTempSuffix) != 0) {
      continue;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - kTempSuffix.size());
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(digits));
    // A process of that number that still runs may be mid-save (ours never is at this point).
    if (pid != getpid() && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

namespace {

// `open_flags` are added to the open (O_NOFOLLOW for a path known to hold no link).
tl::expected<std::string, std::string> read_regular_file(const fs::path& file, std::size_t max_bytes, int open_flags) {
  const auto too_large = [&] { return tl::unexpected(fmt::format("larger than {} bytes", max_bytes)); };
  const auto not_regular = [] { return tl::unexpected(std::string("not a regular file")); };
  // Checked before opening, so that no device is ever opened, and again on the open file.
  struct stat before {};
  if (::stat(file.c_str(), &before) != 0) return tl::unexpected(system_reason(errno));
  if (!S_ISREG(before.st_mode)) return not_regular();
  // Non-blocking, so that a FIFO swapped in after the check cannot hold the open.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | open_flags);
  if (fd < 0) return tl::unexpected(system_reason(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular();
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return tl::unexpected(system_reason(saved));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return too_large();
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

tl::expected<std::string, std::string> read_whole_file(const fs::path& file, std::size_t max_bytes) {
  return read_regular_file(file, max_bytes, 0);
}

tl::expected<std::string, std::string> read_file_in_folder(const fs::path& folder, const fs::path& file,
                                                           std::size_t max_bytes) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return tl::unexpected(ec.message());
  // Resolving the links only looks at them; the end of the chain is opened once it is known to
  // lie in the folder, and opened without following a link swapped in meanwhile.
  const fs::path target = fs::canonical(file, ec);
  if (ec) return tl::unexpected(ec.message());
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (r != root.end()) return tl::unexpected(std::string("a link out of its folder"));
  if (t == target.end()) return tl::unexpected(std::string("not a regular file"));  // the folder itself
  return read_regular_file(target, max_bytes, O_NOFOLLOW);
}

}  // namespace duz::files
