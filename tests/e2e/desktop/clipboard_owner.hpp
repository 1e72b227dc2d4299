/*
 * Starts a helper program with its stdout on a pipe and holds the constructor until the word
 * "ready" arrives, so code that runs after a true ready() finds the selection already taken.
 */
#pragma once
// The hostile clipboard owner of tests/fakes/desktop (fake_clipboard_owner) as a child process:
// started with its mode, ready once it owns CLIPBOARD, killed when the object goes.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace duz::desktop::x11 {

class ClipboardOwner {
 public:
  explicit ClipboardOwner(std::vector<std::string> args) {
    // argv owns the strings while raw only points into them, so argv must be complete before raw
    // is filled.
    std::vector<std::string> argv{DUZ_CLIPBOARD_OWNER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string said;
    // "ready" may arrive split over several reads, so the search covers all text so far. The 10 s
    // limit applies to each wait. The parent's write end is already closed, so a helper that exits
    // early gives end of file.
    while (pid_ > 0 && said.find("ready\n") == std::string::npos) {
      pollfd fd{out[0], POLLIN, 0};
      if (::poll(&fd, 1, 10000) <= 0) break;
      char buffer[64];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ready_ = said.find("ready\n") != std::string::npos;
  }
  ~ClipboardOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same process a second time.
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace duz::desktop::x11
