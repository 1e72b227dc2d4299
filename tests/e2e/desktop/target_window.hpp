/*
 * Runs the target as a child and watches it from outside: the child writes a log, and every
 * question about its window or its events is answered by reading that log again. A Target
 * therefore has to report "ready" before window() and focused() mean anything. The clipboard
 * helpers go through shell commands and share one temporary directory with the logs.
 */
#pragma once
// The GTK3 target window of the desktop tests as a child process (tests/fixtures/desktop), and
// small helpers around the X tools the tests drive (xdotool, xclip).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_desktop.hpp"
#include "desktop/linux/x11_windows.hpp"

extern char** environ;

namespace duz::desktop::x11 {

namespace fs = std::filesystem;
using fakes::eventually;

// Returns standard output only and drops the exit status, so a command that fails without output
// looks the same as one with nothing to say.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Made on the first call and then kept for the whole process.
inline fs::path temp_dir() {
  static fs::path dir = [] {
    char pattern[] = "/tmp/duz-desktop-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  return dir;
}

// One running target window.
class Target {
 public:
  explicit Target(std::vector<std::string> args = {}) {
    static int n = 0;
    log_ = temp_dir() / ("target-" + std::to_string(++n) + ".log");
    std::vector<std::string> argv{DUZ_TARGET_PATH, "--log", log_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ);
    eventually([&] { return window() != 0; }, 10000);
  }
  ~Target() {
    // After kill_now the pid is -1, and kill(-1) would signal every process the user may signal.
    // SIGCONT goes along because a stopped target would leave SIGTERM pending and waitpid would
    // block.
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Tells the destructor that the child is already reaped.
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  std::vector<std::string> lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool logged(const std::string& needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  ::Window window() const {
    for (const auto& l : lines())
      if (l.rfind("ready ", 0) == 0) return std::stoul(l.substr(6));
    return 0;
  }
  // Waits until the target holds the foreground.
  bool focused(Connection& c) const {
    return eventually([&] { return foreground_window(c) == window(); });
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};


inline void xdotool(const std::string& args) { (void)std::system(("xdotool " + args).c_str()); }

// The time limit keeps a clipboard owner that never answers from hanging the test; the result is
// then whatever arrived, possibly nothing.
inline std::string xclip_out(const std::string& target = "UTF8_STRING") {
  return run("timeout 5 xclip -o -selection clipboard -t " + target + " 2>/dev/null");
}

inline void xclip_in(Connection& c, const std::string& text, const std::string& target = "UTF8_STRING") {
  // The text travels through a file, so quotes and line breaks in it need no shell escaping.
  auto file = temp_dir() / "xclip.in";
  // The unnamed stream closes at the end of this statement, so the bytes are on file before xclip
  // opens it.
  std::ofstream(file, std::ios::binary) << text;
  ::Window before = XGetSelectionOwner(c.display(), c.atom("CLIPBOARD"));
  (void)std::system(("xclip -selection clipboard -t " + target + " -i " + file.string()).c_str());
  // xclip serves from a child of its own: wait until it, not the previous owner, holds it.
  eventually([&] {
    ::Window now = XGetSelectionOwner(c.display(), c.atom("CLIPBOARD"));
    return now != None && now != before;
  });
}

}  // namespace duz::desktop::x11
