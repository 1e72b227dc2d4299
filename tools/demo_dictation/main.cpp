// demo_dictation: one push-to-talk dictation of real speech into a real text field, on the
// desktop it runs on (scripts/demo gives it a private one: X server, window manager, session
// bus, keyring and a sound server with a virtual microphone).
//   demo_dictation --target PATH --out DIR [--sentence TEXT]...
// It starts the stand-in service (account origin port 43128), the GTK target window with its
// entry focused and the program; stores a signed-in token through the program's own credential
// store; holds Ctrl+Super with XTest (xdotool), speaks each sentence into the virtual
// microphone with espeak-ng and paplay, releases; then prints what the entry holds, the new
// history row and the "metrics:dictation" figures. Screenshots and the logs go to DIR.
// Exit status 0 only when the entry holds every sentence, the clipboard holds again what it
// held before, no modifier is left down and the chord never reached the target.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "bridge_client.hpp"
#include "standin_service/standin.hpp"

// Last: Xlib's macros would otherwise rewrite names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using duz::testing::Json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `done` every 50 ms for at most `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Spawned {
  pid_t pid = -1;
  ~Spawned() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The last content the target logged for its entry ("text entry <content>" lines).
std::string entry_text(const fs::path& log) {
  std::istringstream in(read_file(log));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("text entry ", 0) == 0) text = line.substr(11);
    if (line == "text entry") text.clear();
  }
  return text;
}

std::string clipboard() {
  std::string text;
  if (FILE* pipe = ::popen("xclip -selection clipboard -o 2>/dev/null", "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  return text;
}

// The modifiers the chord and the paste use, as the X server's keymap holds them now.
std::vector<std::string> modifiers_down() {
  std::vector<std::string> down;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {"(no display)"};
  char keys[32];
  XQueryKeymap(display, keys);
  for (KeySym sym : {XK_Control_L, XK_Control_R, XK_Super_L, XK_Super_R, XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Alt_R}) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) down.emplace_back(XKeysymToString(sym));
  }
  XCloseDisplay(display);
  return down;
}

int fail(const std::string& what) {
  std::cerr << "demo: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path target_path, out;
  std::vector<std::string> sentences;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--target") target_path = argv[i + 1];
    else if (arg == "--out") out = argv[i + 1];
    else if (arg == "--sentence") sentences.push_back(argv[i + 1]);
  }
  if (sentences.empty()) sentences = {"please send the report to the team", "schedule the meeting for tomorrow morning"};
  if (out.empty()) return fail("usage: demo_dictation --target PATH --out DIR [--sentence TEXT]...");
  fs::create_directories(out);
  if (target_path.empty() || !fs::exists(target_path)) {
    return fail("the GTK target window (tests/fixtures/desktop) is not in this build");
  }

  std::ofstream(out / "sentences.gram") << duz::tools::standin::jsgf_grammar(sentences);
  std::ofstream standin_log(out / "standin.log");
  duz::tools::standin::StandinOptions options;
  options.grammar_file = (out / "sentences.gram").string();
  auto standin = std::make_unique<duz::tools::standin::StandinService>(options, standin_log);
  const std::string token = standin->issue_token();

  // The target window, its entry focused.
  const fs::path target_log = out / "target.log";
  fs::remove(target_log);
  Spawned target;
  {
    std::vector<std::string> args = {target_path.string(), "--log", target_log.string(), "--focus", "entry"};
    std::vector<char*> targv;
    for (auto& a : args) targv.push_back(a.data());
    targv.push_back(nullptr);
    if (posix_spawn(&target.pid, targv[0], nullptr, nullptr, targv.data(), environ) != 0) {
      return fail("the target window did not start");
    }
  }
  if (!eventually([&] { return read_file(target_log).find("ready ") != std::string::npos; }, 10s)) {
    return fail("the target window never became ready");
  }

  duz::testing::ChildOptions child_options;
  child_options.env["DUZIVUROVERI_TEST_CONNECT_TO"] = standin->connect_to();
  child_options.env["DUZIVUROVERI_TEST_CA_FILE"] = duz::tools::standin::StandinService::ca_file();
  child_options.env["DUZIVUROVERI_TEST_KEYRING"] = "";  // the session's Secret Service
  child_options.env["PULSE_SERVER"] = std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native";
  auto started = duz::testing::BridgeClient::start(child_options);
  if (!started) return fail("the program did not start: " + started.error());
  auto& program = **started;
  auto finish = [&](int status) {
    program.stop();
    std::ofstream(out / "program.log") << program.stderr_text();
    standin->stop();
    standin_log.close();
    // The account token must reach no log and no artefact.
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.is_regular_file() && read_file(entry.path()).find(token) != std::string::npos) {
        std::cerr << "demo: the account token is in " << entry.path().string() << "\n";
        status = 1;
      }
    }
    return status;
  };
  if (!program.invoke("auth_set_token", "dashboard", Json{{"token", token}}) ||
      !program.invoke("auth_changed", "dashboard", Json{{"authenticated", true}})) {
    return finish(fail("signing in failed"));
  }

  // What the user had on the clipboard must be there again after the dictation's paste.
  const std::string kept = "what the clipboard held before";
  std::ofstream(out / "clipboard.txt") << kept;
  run({"xclip", "-selection", "clipboard", "-i", (out / "clipboard.txt").string()});

  std::cout << "demo: holding Ctrl+Super and speaking " << sentences.size() << " sentences\n";
  run({"xdotool", "keydown", "ctrl", "keydown", "super"});
  if (!program.wait_event("ptt:armed", 5s)) {
    run({"xdotool", "keyup", "super", "keyup", "ctrl"});
    return finish(fail("the push-to-talk chord never armed (are the X11 hotkeys in this build?)"));
  }
  int spoken = 0;
  for (const auto& sentence : sentences) {
    const fs::path raw = out / ("speech-" + std::to_string(spoken) + ".raw.wav");
    const fs::path wav = out / ("speech-" + std::to_string(spoken) + ".wav");
    if (run({"espeak-ng", "-w", raw.string(), sentence}) != 0 ||
        run({"sox", raw.string(), wav.string(), "pad", "0.2", "0.8"}) != 0) {
      return finish(fail("espeak-ng or sox failed"));
    }
    run({"paplay", "--device=mic_feed", wav.string()});
    if (spoken++ == 0) run({"import", "-window", "root", (out / "recording.png").string()});
  }
  run({"xdotool", "keyup", "super", "keyup", "ctrl"});

  auto holds_all = [&] {
    const std::string text = duz::tools::standin::spoken_words(entry_text(target_log));
    for (const auto& s : sentences) {
      if (text.find(s) == std::string::npos) return false;
    }
    return true;
  };
  const bool typed = eventually(holds_all, 30s);
  run({"import", "-window", "root", (out / "typed.png").string()});
  auto metrics = program.wait_event("metrics:dictation", 5s);
  auto history = program.invoke("history_get", "dashboard", Json{{"limit", 1}, {"offset", 0}});

  std::cout << "text field: " << entry_text(target_log) << "\n";
  if (history && !(*history)["rows"].empty()) std::cout << "history row: " << (*history)["rows"][0].dump() << "\n";
  if (metrics) std::cout << "metrics:dictation: " << metrics->payload.dump() << "\n";
  std::cout << "artefacts: " << out.string() << "\n";
  if (!typed) return finish(fail("the text field does not hold the spoken sentences"));
  if (!eventually([&] { return clipboard() == kept; }, 5s)) {
    return finish(fail("the clipboard was not given back: it holds \"" + clipboard() + "\""));
  }
  if (auto down = modifiers_down(); !down.empty()) return finish(fail("a modifier is left down: " + down.front()));
  if (read_file(target_log).find("Super_L") != std::string::npos) {
    return finish(fail("the chord's Super reached the target window"));
  }
  return finish(0);
}
