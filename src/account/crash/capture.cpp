/*
 * A crash passes through two processes here. In the dying one, on_crash writes text lines from
 * what install_crash_handlers put into g_state beforehand. In a later one, take_pending_crashes
 * lists the folder, has parse_crash_file read those lines back, hands each crash to its callback
 * and deletes the files; crash_event then builds the JSON of one event. Writer and parser share
 * the first line, the frame limit and the line prefixes, so a change of the format has to be made
 * on both sides.
 */
#include "account/crash/capture.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "util/files.hpp"

namespace duz::account::crash {

namespace fs = std::filesystem;

namespace {

// The position of a signal here is also its index in HandlerState::previous, so installing and
// removing must walk the same array.
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::string_view kMagic = "DUZCRASH 1";
constexpr int kMaxFrames = 64;

// Everything the handler touches is prepared before it can run.
struct HandlerState {
  // A fixed array, because the handler may not allocate. The terminating zero counts, so the
  // longest folder path is 4095 characters.
  char folder[4096] = {};
  std::size_t folder_length = 0;
  std::array<struct sigaction, kSignals.size()> previous{};
  std::atomic<bool> installed{false};
  // Set by the first crash and not cleared again, not even by a new installation: one process
  // writes at most one crash file.
  std::atomic<bool> writing{false};
};
HandlerState g_state;
char g_alt_stack[64 * 1024];

// ---- async-signal-safe helpers --------------------------------------------------------------

void put(int fd, const char* text, std::size_t n) {
  // write may take only part of the bytes, so the loop advances until all are out. An interrupted
  // call is repeated; any other failure ends the output silently, since the handler has nobody to
  // tell.
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}
void put(int fd, const char* text) { put(fd, text, std::strlen(text)); }

// Lower-case hexadecimal, 16 digits.
void put_hex(int fd, std::uint64_t v) {
  char out[19] = {'0', 'x'};
  // The shift runs 60, 56, ... 0, highest digit first. For 0x1f the first 14 digits are 0, then
  // shift 4 gives 1 and shift 0 gives f.
  for (int i = 0; i < 16; ++i) out[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
  put(fd, out, 18);
}

// Writes the decimal digits of `v` at the end of `out` (21 bytes); answers where they start.
const char* decimal(char (&out)[21], std::uint64_t v) {
  // The largest 64-bit value has 20 digits, which with the terminator fills the 21 bytes. For 42
  // the loop puts 2 at index 19 and 4 at index 18, and the answer is out + 18. Testing after the
  // first digit makes 0 come out as "0".
  int i = 20;
  out[i] = '\0';
  do {
    out[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && i > 0);
  return out + i;
}

void put_decimal(int fd, std::uint64_t v) {
  char out[21];
  put(fd, decimal(out, v));
}

int open_crash_file() {
  // "<folder>/crash-<seconds>-<pid>.txt"
  char path[4200];
  std::size_t n = g_state.folder_length;
  std::memcpy(path, g_state.folder, n);
  // The bound is a backstop: a folder of 4095 characters plus "/crash-", two numbers of up to 20
  // digits, the dash and ".txt" makes 4147, which fits the 4200 bytes.
  auto append = [&](const char* s) {
    while (*s && n < sizeof path - 1) path[n++] = *s++;
  };
  auto append_number = [&](std::uint64_t v) {
    char digits[21];
    append(decimal(digits, v));
  };
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  append("/crash-");
  append_number(static_cast<std::uint64_t>(now.tv_sec));
  append("-");
  append_number(static_cast<std::uint64_t>(::getpid()));
  append(".txt");
  path[n] = '\0';
  // O_EXCL refuses a name that already exists, a link included; on_crash then gets -1 and skips
  // the writing. Mode 0600 keeps the memory map readable by the user alone.
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

void on_crash(int sig, siginfo_t* info, void*) {
  // A second crash while writing (another thread, or the writing itself) only dies.
  if (!g_state.writing.exchange(true)) {
    int fd = open_crash_file();
    if (fd >= 0) {
      put(fd, kMagic.data(), kMagic.size());
      put(fd, "\nsignal ");
      put_decimal(fd, static_cast<std::uint64_t>(sig));
      put(fd, "\naddress ");
      put_hex(fd, reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
      put(fd, "\n");
      void* frames[kMaxFrames];
      // The innermost frame comes first, and the list begins in this handler, so the faulting code
      // is found a few entries further down.
      int count = backtrace(frames, kMaxFrames);
      for (int i = 0; i < count; ++i) {
        put(fd, "frame ");
        put_hex(fd, reinterpret_cast<std::uintptr_t>(frames[i]));
        put(fd, "\n");
      }
      // This section has to stay last: the parser takes everything after the "maps" line verbatim.
      // The frames need it, because load addresses can differ from run to run.
      put(fd, "maps\n");
      int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
      if (maps >= 0) {
        char buffer[4096];
        for (;;) {
          ssize_t r = ::read(maps, buffer, sizeof buffer);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          put(fd, buffer, static_cast<std::size_t>(r));
        }
        ::close(maps);
      }
      ::fsync(fd);
      ::close(fd);
    }
  }
  // Die by the same signal: the default action, raised again (a faulting instruction faults
  // again on return as well).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // The signal is blocked while its own handler runs, so this raise stays pending and takes effect
  // when on_crash returns.
  raise(sig);
}

}  // namespace

tl::expected<fs::path, std::string> crash_folder() {
  fs::path base;
  // An empty or relative value counts as unset and falls through to HOME; an empty HOME counts as
  // missing too.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache && fs::path(cache).is_absolute()) {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".cache";
  } else {
    return tl::unexpected(std::string("no cache folder: HOME is not set"));
  }
  return base / DUZ_IDENTIFIER / "crashes";
}

// The folder is created and its length checked before anything is changed, so a failed call leaves
// an earlier installation working.
tl::expected<void, std::string> install_crash_handlers(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(fmt::format("creating {}: {}", folder.string(), ec.message()));
  std::string text = folder.string();
  if (text.size() >= sizeof g_state.folder) return tl::unexpected(std::string("the crash folder's path is too long"));
  // Without this, a second installation would save on_crash itself as the previous action, and
  // removing it would bring our handler back. The folder is also rewritten only while no handler
  // of ours can read it.
  remove_crash_handlers();
  std::memcpy(g_state.folder, text.c_str(), text.size() + 1);
  g_state.folder_length = text.size();
  // backtrace loads its unwinder on first use, which allocates: not in the handler.
  void* warm[1];
  (void)backtrace(warm, 1);
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof g_alt_stack;
  sigaltstack(&stack, nullptr);  // a stack overflow still gets its file written
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    // SA_SIGINFO selects the three-argument handler, which receives the fault address; SA_ONSTACK
    // makes it run on the alternate stack set above.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, &g_state.previous[i]);
  }
  g_state.installed = true;
  return {};
}

void remove_crash_handlers() {
  // The exchange lets only one call restore. Without an installation, `previous` holds zeroed or
  // stale actions that would overwrite whatever is in place now.
  if (!g_state.installed.exchange(false)) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &g_state.previous[i], nullptr);
}

bool crash_handlers_installed() { return g_state.installed.load(); }

std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return fmt::format("SIG{}", signal);
  }
}

tl::expected<CrashFile, std::string> parse_crash_file(std::string_view text) {
  std::size_t at = 0;
  // A last line without a newline still counts. `at` then ends one past the text's size.
  const auto next_line = [&](std::string_view& line) {
    if (at >= text.size()) return false;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != kMagic) return tl::unexpected(std::string("not a crash file"));
  CrashFile crash;
  bool have_signal = false;
  // The whole text must be digits: signs, spaces, trailing characters, an overflow and a bare "0x"
  // all give nullopt.
  const auto number = [](std::string_view digits, int base) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    if (base == 16 && digits.substr(0, 2) == "0x") digits.remove_prefix(2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return v;
  };
  while (next_line(line)) {
    const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (line.substr(0, key.size()) == key) return line.substr(key.size());
      return std::nullopt;
    };
    std::optional<std::uint64_t> parsed;
    if (auto v = value("signal ")) {
      parsed = number(*v, 10);
      // The bound keeps the cast to int in range; a larger number is treated like an unreadable
      // one.
      if (parsed && *parsed < 1024) {
        crash.signal = static_cast<int>(*parsed);
        have_signal = true;
      } else {
        parsed.reset();
      }
    } else if (auto a = value("address ")) {
      if ((parsed = number(*a, 16))) crash.address = *parsed;
    } else if (auto f = value("frame ")) {
      parsed = number(*f, 16);
      // The handler writes no more; further lines are not its own.
      if (parsed && crash.frames.size() < static_cast<std::size_t>(kMaxFrames)) crash.frames.push_back(*parsed);
    } else if (line == "maps") {
      // For a text that ends in "maps" without a newline, such as one of 25 bytes, `at` is 26. The
      // min brings it back to 25, so the map is empty instead of substr throwing.
      crash.maps = std::string(text.substr(std::min(at, text.size())));
      break;
    } else {
      parsed = 0;  // another line: ignored
    }
    // A known key with a bad value rejects the whole file, not just its line. The quoted text is
    // cut so that a damaged file cannot flood the message.
    if (!parsed) return tl::unexpected(fmt::format("unreadable line `{}`", line.substr(0, 80)));
  }
  if (!have_signal) return tl::unexpected(std::string("names no signal"));
  return crash;
}

std::vector<fs::path> pending_crash_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code, a missing folder gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    auto name = entry.path().filename().string();
    if (name.rfind("crash-", 0) == 0 && entry.path().extension() == ".txt") out.push_back(entry.path());
  }
  // Names start with the seconds of the crash, and as these have the same number of digits, the
  // order of the text is the order in time.
  std::sort(out.begin(), out.end());
  return out;
}

std::string take_pending_crashes(const fs::path& folder, std::size_t share, const std::function<void(CrashFile)>& take) {
  const auto files = pending_crash_files(folder);
  // With 12 files and a share of 10 this is 2, so entries 0 and 1, the oldest, are deleted unread.
  // A share of 0 deletes all of them, and the answer stays empty because they are not counted.
  const std::size_t first_read = files.size() > share ? files.size() - share : 0;
  std::map<std::string, std::size_t> reasons;  // why entries went unsent, by reason
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i < first_read) {
      if (share > 0) ++reasons[fmt::format("beyond the {} one start sends", share)];
    } else if (auto text = files::read_file_in_folder(folder, files[i], kMaxCrashFileBytes); !text) {
      ++reasons[text.error()];
    } else if (auto crash = parse_crash_file(*text); !crash) {
      ++reasons[crash.error()];
    } else {
      take(std::move(*crash));
    }
    std::error_code ec;
    // Deleting comes after `take`, so a process that dies in between finds the file again at its
    // next start.
    fs::remove(files[i], ec);  // a link goes, not what it points at
  }
  std::size_t dropped = 0;
  std::string why;
  for (const auto& [reason, count] : reasons) {
    dropped += count;
    // Two files beyond the share and one unreadable among 12 give "3 of 12 crash files dropped
    // unsent (2 beyond the 10 one start sends, 1 not a crash file)".
    why += fmt::format("{}{} {}", why.empty() ? "" : ", ", count, reason);
  }
  if (dropped == 0) return {};
  return fmt::format("{} of {} crash file{} dropped unsent ({})", dropped, files.size(), files.size() == 1 ? "" : "s", why);
}

namespace {

std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

// A process maps a few hundred files; a map listing more is not worth sending whole.
constexpr std::size_t kMaxImages = 1024;

// The executable mappings of files, one image per file: start of its first mapping to the end
// of its last.
json::Json debug_images(const std::string& maps) {
  struct Image {
    std::string file;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Image> images;
  std::istringstream in(maps);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    // The rest of the line is read as one piece, because a path may contain spaces. Anonymous
    // memory has no path, and entries like [stack] do not start with a slash; both are skipped.
    std::getline(fields >> std::ws, path);
    if (path.empty() || path.front() != '/') continue;
    auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    std::uint64_t start = 0, end = 0;
    try {
      start = std::stoull(range.substr(0, dash), nullptr, 16);
      end = std::stoull(range.substr(dash + 1), nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    auto it = std::find_if(images.begin(), images.end(), [&](const Image& i) { return i.file == path; });
    if (it == images.end()) {
      // Past the limit new files are ignored, while files already listed still grow.
      if (images.size() < kMaxImages) images.push_back({path, start, end});
    } else {
      // Mappings 7f0000-7f1000 and 7f3000-7f5000 of one file become one image at 0x7f0000 with a
      // size of 0x5000, the gap included.
      it->start = std::min(it->start, start);
      it->end = std::max(it->end, end);
    }
  }
  json::Json out = json::Json::array();
  for (const auto& i : images) {
    out.push_back({{"type", "elf"}, {"code_file", i.file}, {"image_addr", hex(i.start)}, {"image_size", i.end - i.start}});
  }
  return out;
}

}  // namespace

json::Json crash_event(const CrashFile& crash) {
  json::Json frames = json::Json::array();
  for (auto it = crash.frames.rbegin(); it != crash.frames.rend(); ++it) frames.push_back({{"instruction_addr", hex(*it)}});
  const std::string name = signal_name(crash.signal);
  json::Json exception = {
      {"type", name},
      {"value", fmt::format("{} at {}", name, hex(crash.address))},
      {"mechanism",
       {{"type", "signalhandler"},
        {"handled", false},
        {"synthetic", true},
        {"meta", {{"signal", {{"number", crash.signal}, {"name", name}}}}}}},
      {"stacktrace", {{"frames", frames}}},
  };
  // The id, time, release and environment are left out here; CrashClient::capture adds those that
  // are absent.
  json::Json event = json::Json::object();
  event["level"] = "fatal";
  event["platform"] = "native";
  event["exception"] = {{"values", json::Json::array({exception})}};
  event["debug_meta"] = {{"images", debug_images(crash.maps)}};
  return event;
}

}  // namespace duz::account::crash
