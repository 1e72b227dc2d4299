/*
 * Drives a real X11 desktop by running command-line tools as child processes and by asking the X
 * server directly. `spawn` starts the processes, `Child` owns one until it is reaped, and `run`
 * wraps both for commands that are expected to end. What happens elsewhere on the desktop is
 * observed by polling: `eventually` repeats a check on the target window's log, the active window
 * or the clipboard until it holds or time runs out.
 */
#include "desktop_kit.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// Last: Xlib's macros would otherwise rewrite names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

extern char** environ;

namespace duz::tools::demo {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty, so the log can be polled before the target has
// created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command goes through the shell, which is what makes the `2>/dev/null` redirections work. Its
// exit status is dropped, and a failed start gives empty text.
std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

pid_t spawn(const std::vector<std::string>& args) {
  // `argv` needs writable strings; its pointers stay valid because `copy` is not changed after
  // they are taken.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Empty `args` leave only the terminating null in `argv`, hence the size check.
  if (argv.size() < 2 || posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    // Checks once more after the deadline, so a condition that became true during the last sleep
    // still counts. A slow `done` can overrun `limit`.
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(25ms);
  }
}

int run(const std::vector<std::string>& args) {
  Child child(args);
  // After an hour `wait` gives up with -1, and the destructor of `child` then ends the process.
  return child.pid() > 0 ? child.wait(std::chrono::hours(1)) : -1;
}

Child::Child(const std::vector<std::string>& args) : pid_(spawn(args)) {}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  // The swap hands the old process to `other`, whose destructor ends it.
  std::swap(pid_, other.pid_);
  return *this;
}

int Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // With `WNOHANG`, `waitpid` returns 0 while the child runs and its pid once it has been reaped.
  const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  // `pid_` is kept on a timeout, so the child can be waited for again or ended by the destructor.
  if (!ended) return -1;
  // A reaped pid may be reused by the system, so the destructor must not signal it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TargetWindow::TargetWindow(const fs::path& program, fs::path log, std::vector<std::string> args,
                           std::chrono::milliseconds limit)
    : log_(std::move(log)) {
  // A log left from an earlier run could hold an old "ready" line and give a wrong window id.
  fs::remove(log_);
  std::vector<std::string> argv = {program.string(), "--log", log_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = Child(argv);
  if (child_.pid() <= 0) return;
  eventually(
      [&] {
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);) {
          // "ready 4194311" gives the id 4194311; until such a line appears `xid_` stays 0 and
          // `ready()` is false.
          if (line.rfind("ready ", 0) == 0) xid_ = std::stoull(line.substr(6));
        }
        return xid_ != 0;
      },
      limit);
}

std::string TargetWindow::log() const { return read_file(log_); }

std::string TargetWindow::entry_text() const {
  std::istringstream in(log());
  std::string text;
  for (std::string line; std::getline(in, line);) {
    // The last match wins: "text entry hello" gives "hello", and a bare "text entry" means the
    // field was emptied.
    if (line.rfind("text entry ", 0) == 0) text = line.substr(11);
    if (line == "text entry") text.clear();
  }
  return text;
}

bool TargetWindow::wait_focused(std::chrono::milliseconds limit) const {
  return eventually([&] { return std::strtoull(output_of("xdotool getactivewindow 2>/dev/null").c_str(), nullptr, 10) == xid_; },
                    limit);
}

tl::expected<fs::path, std::string> speech_file(const std::string& sentence, const fs::path& folder, double before,
                                                double after) {
  // Numbers the files so that sentences spoken in one process do not overwrite each other.
  static int count = 0;
  const std::string stem = "speech-" + std::to_string(count++);
  const fs::path raw = folder / (stem + ".raw.wav"), wav = folder / (stem + ".wav");
  if (run({"espeak-ng", "-w", raw.string(), sentence}) != 0) return tl::unexpected(std::string("espeak-ng failed"));
  if (run({"sox", raw.string(), wav.string(), "pad", std::to_string(before), std::to_string(after)}) != 0) {
    return tl::unexpected(std::string("sox failed"));
  }
  return wav;
}

// Only builds the command; the caller starts it, with `run` to block until playback ends.
std::vector<std::string> play_command(const fs::path& wav) { return {"paplay", "--device=mic_feed", wav.string()}; }

// The timeout bounds the wait for a selection owner that does not answer.
std::string clipboard_text() { return output_of("timeout 5 xclip -selection clipboard -o 2>/dev/null"); }

std::uint64_t clipboard_owner() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  const ::Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
  XCloseDisplay(display);
  return owner;
}

bool set_clipboard(const std::string& text, const fs::path& folder) {
  const fs::path file = folder / "clipboard.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before xclip
  // reads it.
  std::ofstream(file, std::ios::binary) << text;
  const std::uint64_t before = clipboard_owner();
  // xclip stays behind as the selection's owner, serving it from a child of its own.
  if (run({"xclip", "-selection", "clipboard", "-i", file.string()}) != 0) return false;
  // Matching text alone could still come from the previous owner, so the owner window must change
  // as well.
  return eventually([&] { return clipboard_owner() != before && clipboard_text() == text; }, 10s);
}

std::vector<std::string> modifiers_down() {
  std::vector<std::string> down;
  Display* display = XOpenDisplay(nullptr);
  // A non-empty answer keeps a missing display from looking like "no modifier is down".
  if (display == nullptr) return {"(no display)"};
  char keys[32];
  XQueryKeymap(display, keys);
  for (KeySym sym : {XK_Control_L, XK_Control_R, XK_Super_L, XK_Super_R, XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Alt_R}) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    // The keymap has one bit per keycode: code 37 is bit 5 of byte 4. Code 0 means the keysym is
    // on no key.
    if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) down.emplace_back(XKeysymToString(sym));
  }
  XCloseDisplay(display);
  return down;
}

std::vector<fs::path> files_holding(const fs::path& folder, const std::string& secret) {
  std::vector<fs::path> found;
  std::error_code ec;
  // An empty `secret` would be found in every file, so it gives no results.
  if (secret.empty() || !fs::exists(folder, ec)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec)) {
    if (entry.is_regular_file(ec) && read_file(entry.path()).find(secret) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

}  // namespace duz::tools::demo
