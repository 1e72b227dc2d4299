#pragma once
// What a dictation on a real desktop needs from outside the program, shared by the demo and
// the desktop e2e tests: child processes, the GTK target window (tests/fixtures/desktop),
// espeak-ng speech played into the virtual microphone, the clipboard and the keyboard as the
// X server holds them, and the scan that proves no secret reached a file.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace duz::tools::demo {

using namespace std::chrono_literals;

// Polls `done` every 25 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Runs a command (looked up on PATH) to its end; its exit status, -1 when it did not run.
int run(const std::vector<std::string>& args);

// A child process that is ended (SIGTERM, then waited for) when the object goes.
class Child {
 public:
  Child() = default;
  // Starts `args` (looked up on PATH); `pid()` is -1 when it did not start.
  explicit Child(const std::vector<std::string>& args);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  pid_t pid() const { return pid_; }
  // Waits for the child to end by itself; its exit status, -1 after `limit`.
  int wait(std::chrono::milliseconds limit = 60s);

 private:
  pid_t pid_ = -1;
};

// The GTK target window: an entry and a few other widgets that log every change and key.
class TargetWindow {
 public:
  // Starts `program` with its log at `log` and the extra arguments (--class, --focus ...);
  // `ready()` tells whether it came up within `limit`.
  TargetWindow(const std::filesystem::path& program, std::filesystem::path log, std::vector<std::string> args,
               std::chrono::milliseconds limit = 20s);
  bool ready() const { return xid_ != 0; }
  std::uint64_t xid() const { return xid_; }
  std::string log() const;
  // What the entry holds now, as its last "text entry" line says.
  std::string entry_text() const;
  // Waits until the window manager gives this window the focus (X's input focus).
  bool wait_focused(std::chrono::milliseconds limit = 20s) const;

 private:
  std::filesystem::path log_;
  Child child_;
  std::uint64_t xid_ = 0;
};

// espeak-ng's speech of `sentence` with `before` and `after` seconds of silence around it, as a
// WAV file in `folder`.
tl::expected<std::filesystem::path, std::string> speech_file(const std::string& sentence, const std::filesystem::path& folder,
                                                             double before = 0.2, double after = 0.8);
// Plays a WAV file into the virtual microphone at real-time pace.
std::vector<std::string> play_command(const std::filesystem::path& wav);

// The CLIPBOARD selection as text, and its owner window (0: none).
std::string clipboard_text();
std::uint64_t clipboard_owner();
// Offers `text` on the CLIPBOARD through xclip, and waits until xclip owns it.
bool set_clipboard(const std::string& text, const std::filesystem::path& folder);

// The modifiers a chord or a paste holds, as the X server's keymap has them down now.
std::vector<std::string> modifiers_down();

// Every regular file under `folder` whose bytes contain `secret`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& folder, const std::string& secret);

}  // namespace duz::tools::demo
