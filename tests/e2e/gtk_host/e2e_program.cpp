/*
 * Starts the desktop program as a child process and observes it from outside, through the JSON
 * lines it logs, its stderr, its exit status, and what the X server shows of its windows.
 * Program's constructor points the child's log into the test's own folder, and the query methods
 * read that file again on each call, so they share no parsed state. Waiting is built on
 * eventually(), which polls a condition until a deadline. The free functions shell out to
 * command-line tools for window geometry, pixels, screenshots and the keyring.
 */
#include "e2e_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace duz::e2e {

namespace {

// A file that does not exist yet reads as an empty string, so callers can poll a log before the
// program has created it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The condition is checked before the clock, so it runs at least once, and once more after the
// deadline, so a change during the last sleep still counts. The limit is not a hard bound: a slow
// check, such as one that runs a command, can overrun it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// The folder sits beside the artifacts folder: with artifacts at /b/artifacts, the name "x" gives
// /b/runs/x. Whatever an earlier run left there is deleted, so old log records cannot satisfy a
// new wait; two programs alive at once need different names.
std::filesystem::path test_folder(const std::string& name) {
  auto dir = std::filesystem::path(DUZ_ARTIFACTS_DIR).parent_path() / "runs" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

Program::Program(std::filesystem::path folder, ProgramOptions options) : folder_(std::move(folder)) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first '=' only, so a value may contain more of them: "A=b=c" becomes A with
    // "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["DUZIVUROVERI_TEST_LOG"] = (folder_ / "log.jsonl").string();
  env["DUZIVUROVERI_TEST_INSTANCE_SOCKET"] = (folder_ / "instance" / "instance.sock").string();
  env["DUZIVUROVERI_LOG"] = "vozozivorize_dod=info,duz_framework=info,warn";
  // Applied last, so a test's own options override both the inherited environment and the settings
  // above.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after env_text is complete; growing the vector afterwards could move
  // the strings and leave envp dangling. The arguments below follow the same order.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{DUZ_PROGRAM_PATH};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (folder_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (folder_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // A failed spawn leaves pid_ at -1, which wait_exit() reports as no status and stop() as -1,
  // without signalling any process.
  if (posix_spawn(&pid_, DUZ_PROGRAM_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  if (pid_ > 0 && !status_) (void)stop();
}

std::vector<Json> Program::records() const {
  std::vector<Json> out;
  std::istringstream lines(read_file(folder_ / "log.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // Lines that do not parse are skipped. A line caught half written is therefore missed on this
    // read and picked up by a later one.
    if (auto j = json::parse(line)) out.push_back(*j);
  }
  return out;
}

// Returns the earliest match in the whole log, including records written before the call. To wait
// for a new occurrence of something that may already have happened, compare counts from events()
// or calls() instead.
std::optional<Json> Program::wait_record(const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds limit) {
  std::optional<Json> found;
  eventually(
      [&] {
        for (const auto& r : records()) {
          if (match(r)) {
            found = r;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<Json> Program::wait_event(const std::string& name, std::chrono::milliseconds limit) {
  return wait_record([&](const Json& r) { return r.value("event", "") == name; }, limit);
}

std::vector<Json> Program::events(const std::string& name) const {
  std::vector<Json> out;
  for (const auto& r : records()) {
    if (r.value("event", "") == name) out.push_back(r);
  }
  return out;
}

std::vector<Json> Program::calls(const std::string& command) const {
  std::vector<Json> out;
  for (const auto& r : records()) {
    if (r.value("host", "") == "invoke" && r.value("command", "") == command) out.push_back(r);
  }
  return out;
}

bool Program::wait_page_load(const std::string& label, const std::string& phase) {
  return wait_record([&](const Json& r) {
           return r.value("host", "") == "page_load" && r.value("label", "") == label && r.value("phase", "") == phase;
         }).has_value();
}

// Waits for the window's record to appear in the log, and uses the first one with this label.
std::optional<std::uint64_t> Program::xid(const std::string& label) {
  auto r = wait_record([&](const Json& j) { return j.value("host", "") == "window" && j.value("label", "") == label; });
  if (!r || !r->contains("xid")) return std::nullopt;
  return (*r)["xid"].get<std::uint64_t>();
}

std::string Program::stderr_text() const { return read_file(folder_ / "stderr.txt"); }

bool Program::wait_stderr(const std::string& text, std::chrono::milliseconds limit) {
  return eventually([&] { return stderr_text().find(text) != std::string::npos; }, limit);
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so the status is kept and later calls answer from it.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  eventually(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Death by signal is reported the way a shell does it: SIGTERM, number 15, gives 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return status_;
}

// Asks with SIGTERM first and allows 20 seconds for a normal exit. A program that has to be killed
// yields -1, so a test that expects 0 fails. Calling it again returns the stored status.
int Program::stop() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  if (auto code = wait_exit(20s)) return *code;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = -1;
  return -1;
}

// Waits until the latest set_pill_frame call satisfies the caller and the X window really has that
// position and size, since the request is logged separately from the window's actual change.
// Earlier calls are ignored, and a timeout returns nothing even if a frame was seen.
std::optional<Json> wait_pill_frame(const Program& program, std::uint64_t xid, const std::function<bool(const Json&)>& wanted,
                                    std::chrono::milliseconds limit) {
  std::optional<Json> frame;
  const bool settled = eventually(
      [&] {
        auto frames = program.calls("set_pill_frame");
        if (frames.empty()) return false;
        frame = frames.back()["args"];
        auto info = x_window_info(xid);
        return wanted(*frame) && info && info->x == (*frame)["x"] && info->y == (*frame)["y"] &&
               info->width == (*frame)["width"] && info->height == (*frame)["height"];
      },
      limit);
  return settled ? frame : std::nullopt;
}

bool store_account_token(const std::string& token) {
  FILE* pipe = ::popen(
      "secret-tool store --label='DuzivurOveri account' xdg:schema app.velmora.duzivuroveri.Credential "
      "service velmora user velmora-voice-desktop-token >/dev/null 2>&1",
      "w");
  if (pipe == nullptr) return false;
  // The token goes through stdin, which keeps it out of the command line, and without a trailing
  // newline that would become part of the secret.
  const bool written = std::fwrite(token.data(), 1, token.size(), pipe) == token.size();
  // pclose comes first in the condition so that the pipe is closed and the child reaped even after
  // a short write.
  return ::pclose(pipe) == 0 && written;
}

// Returns only what the command prints to stdout. The exit status is dropped, so a caller that
// needs it has the shell echo it, and a failed popen looks like empty output.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

std::optional<XWindowInfo> x_window_info(std::uint64_t xid) {
  std::string text = run_command("xwininfo -id " + std::to_string(xid) + " 2>/dev/null");
  if (text.empty()) return std::nullopt;
  XWindowInfo info;
  auto number = [&](const std::string& key) {
    auto at = text.find(key);
    // A missing label counts as 0; stoi skips the spaces after the label and stops at the first
    // non-digit.
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + key.size()));
  };
  info.x = number("Absolute upper-left X:");
  info.y = number("Absolute upper-left Y:");
  info.width = number("Width:");
  info.height = number("Height:");
  info.depth = number("Depth:");
  info.viewable = text.find("Map State: IsViewable") != std::string::npos;
  info.override_redirect = text.find("Override Redirect State: yes") != std::string::npos;
  return info;
}

std::string pixel_at(int x, int y) {
  // "0,0: (62708,61937,60138)  #F4F4F1F1EAEA  srgb(...)" at 16 bits a channel.
  std::string text = run_command("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                                 " -depth 8 txt:- 2>/dev/null");
  // The search starts after the first line because ImageMagick's text format opens with a header
  // that itself begins with '#'. Lower-casing below lets callers compare with colours written like
  // "#f4f1ea".
  auto hash = text.find('#', text.find('\n'));
  if (hash == std::string::npos || hash + 7 > text.size()) return "";
  std::string colour = text.substr(hash, 7);
  for (auto& c : colour) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return colour;
}

bool wait_painted(int x, int y, const std::string& colour) {
  return eventually([&] { return pixel_at(x, y) == colour; });
}

// Counts the distinct colours in the area (%k): a single one means nothing has been drawn over a
// flat background yet.
bool wait_drawn(const XWindowInfo& area) {
  std::string command = "import -window root png:- 2>/dev/null | /usr/bin/convert - -crop " + std::to_string(area.width) +
                        "x" + std::to_string(area.height) + "+" + std::to_string(area.x) + "+" + std::to_string(area.y) +
                        " -format %k info: 2>/dev/null";
  return eventually([&] {
    std::string colours = run_command(command);
    return !colours.empty() && std::atoi(colours.c_str()) > 1;
  });
}

// Needs no known colour: the point counts as painted once it differs from the reference point. A
// failed capture gives an empty string and is not taken for a difference.
bool wait_painted_over(int x, int y, int bx, int by) {
  return eventually([&] {
    std::string here = pixel_at(x, y), beside = pixel_at(bx, by);
    return !here.empty() && !beside.empty() && here != beside;
  });
}

// Compares checksums of two successive captures. The first pass can never succeed, as there is
// nothing to compare with yet.
bool wait_still(const XWindowInfo& area) {
  std::string command = "import -window root -crop " + std::to_string(area.width) + "x" + std::to_string(area.height) +
                        "+" + std::to_string(area.x) + "+" + std::to_string(area.y) + " rgba:- 2>/dev/null | md5sum";
  std::string previous;
  return eventually([&] {
    std::string now = run_command(command);
    bool same = !now.empty() && now == previous;
    previous = now;
    return same;
  });
}

// Crops from the root window, so the picture includes whatever overlaps the area on screen. The
// path is returned whether or not the capture succeeded.
std::filesystem::path screenshot(const std::string& name, std::optional<XWindowInfo> area) {
  std::filesystem::create_directories(DUZ_ARTIFACTS_DIR);
  auto path = std::filesystem::path(DUZ_ARTIFACTS_DIR) / (name + ".png");
  std::string crop;
  if (area) {
    crop = " -crop " + std::to_string(area->width) + "x" + std::to_string(area->height) + "+" + std::to_string(area->x) +
           "+" + std::to_string(area->y);
  }
  run_command("import -window root" + crop + " " + path.string() + " 2>/dev/null");
  return path;
}

}  // namespace duz::e2e
