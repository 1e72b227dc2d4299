#pragma once
// The program under test as a child process, and what the tests read from outside: its test
// log (one JSON object per line: events, page loads, windows), its standard error, and the
// X server's view of its windows. Every wait polls with a generous limit, so that a loaded
// machine only makes a test slower, never wrong.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace duz::e2e {

using json::Json;
using namespace std::chrono_literals;

inline constexpr auto kWait = 60s;

// Polls `done` every 25 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait);

struct ProgramOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

class Program {
 public:
  // Starts the program with its test log and single-instance socket in `folder`.
  Program(std::filesystem::path folder, ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The log records so far, and waits on them.
  std::vector<Json> records() const;
  std::optional<Json> wait_record(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = kWait);
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds limit = kWait);
  std::vector<Json> events(const std::string& name) const;
  // The page's calls of one command, as the host logged them ("invoke" records).
  std::vector<Json> calls(const std::string& command) const;
  bool wait_page_load(const std::string& label, const std::string& phase = "finished");
  // The X window id the program reported for a window label.
  std::optional<std::uint64_t> xid(const std::string& label);

  std::string stderr_text() const;
  bool wait_stderr(const std::string& text, std::chrono::milliseconds limit = kWait);
  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stop();
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kWait);

  const std::filesystem::path& folder() const { return folder_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The pill's last reported frame once it satisfies `wanted` and the X server shows the window
// `xid` at exactly that frame.
std::optional<Json> wait_pill_frame(const Program& program, std::uint64_t xid, const std::function<bool(const Json&)>& wanted,
                                    std::chrono::milliseconds limit = kWait);

// Stores the account token in the session's keyring where the program's credential store
// keeps it; the token goes through a pipe, never onto a command line.
bool store_account_token(const std::string& token);

// Runs a command to its end; its standard output.
std::string run_command(const std::string& command);

// What xwininfo says of one window.
struct XWindowInfo {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  bool override_redirect = false;
  int depth = 0;  // 32: an RGBA visual
};
std::optional<XWindowInfo> x_window_info(std::uint64_t xid);

// The colour of one screen pixel as "#rrggbb" (8 bits a channel); empty when unreadable.
std::string pixel_at(int x, int y);
// Waits until the screen pixel at (x, y) has `colour`: a window's page has painted.
bool wait_painted(int x, int y, const std::string& colour);

// Waits until the screen area shows more than one colour: a page drew something on its
// background.
bool wait_drawn(const XWindowInfo& area);
// Waits until the screen pixel at (x, y) differs from the one at (bx, by), a point beside the
// window that shows what lies behind it: the window's page has painted over its background.
bool wait_painted_over(int x, int y, int bx, int by);
// Waits until the screen area looks the same twice in a row, a poll apart: what moves in it
// (an entrance, a cross-fade, a picture kept over a resize) has come to rest.
bool wait_still(const XWindowInfo& area);

// Saves the whole screen, or one rectangle of it, as artifacts/<name>.png; the path.
std::filesystem::path screenshot(const std::string& name, std::optional<XWindowInfo> area = std::nullopt);

// A fresh folder for one test under the build folder.
std::filesystem::path test_folder(const std::string& name);

}  // namespace duz::e2e
