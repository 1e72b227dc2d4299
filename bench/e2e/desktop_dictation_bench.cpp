// Figures of push-to-talk dictations on the desktop host, as a user makes them: the program with
// its pill and pages on the test desktop, signed in against the stand-in service, the GTK target
// window's entry focused; Ctrl+Super held with XTest, espeak-ng speech (about 5 s) played into
// the virtual microphone, Super released with XTest. For each of N dictations (10 unless given as
// the first argument) it measures
//   key release → first request byte: from the XTest key-up's sending to the upload's request
//     head at the stand-in (through the X11 keyboard hook; the session pre-warmed the connection);
//   transcript received → paste chord sent: from the stand-in's answer being ready (the request's
//     arrival plus its decoding) to the X server's raw key press of the paste chord's V (seen by
//     an XInput2 raw-event listener, which hears XTest's keys past every grab);
// then CPU while recording: one dictation held for about 15 s of speech, the program's whole
// process tree (host, web and network processes) measured thread by thread over 8 s of it while
// the pill draws the waveform; and the same on a silent microphone (the bars at rest).
//   tests/env/run-with-services "x wm compositor dbus keyring pulse" -- build/bench/bench/e2e/desktop_dictation_bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/peers/managed_service.hpp"
#include "standin_service/standin.hpp"

// Last: Xlib's macros would otherwise rewrite names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit;;) {
    if (done()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int run(const std::string& command) { return std::system(command.c_str()); }

struct Spawned {
  pid_t pid = -1;
  // `stderr_path`: where the child's standard error goes (empty: ours).
  bool start(std::vector<std::string> args, const std::vector<std::string>& extra_env = {},
             const std::string& stderr_path = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    // The test desktop turns WebKit's compositing off for the tests; the program is measured
    // as a user starts it, choosing for itself.
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("WEBKIT_DISABLE_COMPOSITING_MODE=", 0) != 0) env_store.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderr_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const bool ok = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return ok;
  }
  bool alive() const { return pid > 0 && ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  ~Spawned() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The program's test log: one JSON object per line.
bool logged(const fs::path& log, const std::function<bool(const nlohmann::json&)>& match) {
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && match(j)) return true;
  }
  return false;
}

std::size_t count_events(const fs::path& log, const std::string& name, const nlohmann::json& payload_has) {
  std::size_t n = 0;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("event", "") != name) continue;
    bool all = true;
    for (const auto& [k, v] : payload_has.items()) all = all && j["payload"].is_object() && j["payload"].value(k, nlohmann::json()) == v;
    n += all ? 1 : 0;
  }
  return n;
}

// The last content the target logged for its entry ("text entry <content>").
std::string entry_text(const fs::path& log) {
  std::istringstream in(read_file(log));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("text entry ", 0) == 0) text = line.substr(11);
    if (line == "text entry") text.clear();
  }
  return text;
}

// Raw key presses of one key code as the X server processes them, from any device.
class RawKeyListener {
 public:
  explicit RawKeyListener(int keycode) : keycode_(keycode) {
    display_ = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 2, minor = 2;
    if (!display_ || !XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
      throw std::runtime_error("no XInput2 on this display");
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawKeyListener() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  std::vector<Clock::time_point> presses() {
    std::lock_guard lock(mutex_);
    return presses_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 50);
      const auto at = Clock::now();
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_ || !XGetEventData(display_, &e.xcookie)) continue;
        auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
        if (e.xcookie.evtype == XI_RawKeyPress && raw->detail == keycode_) {
          std::lock_guard lock(mutex_);
          presses_.push_back(at);
        }
        XFreeEventData(display_, &e.xcookie);
      }
    }
  }
  Display* display_ = nullptr;
  int opcode_ = 0;
  int keycode_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> presses_;
};

void report(const char* name, std::vector<double> values, const char* goal) {
  if (values.empty()) {
    std::printf("%-36s no samples\n", name);
    return;
  }
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
  };
  std::printf("%-36s p50 %6.1f ms  p95 %6.1f ms  max %6.1f ms  (n=%zu; goal %s)\n", name, at(0.5), at(0.95), values.back(),
              values.size(), goal);
}

int fail(const std::string& what) {
  std::cerr << "desktop_dictation_bench: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const fs::path build = DUZ_BUILD_DIR, source = DUZ_SOURCE_DIR;
  const std::string program_path = (build / "src/duzivuroveri").string();
  const std::string target_path = DUZ_TARGET_PATH;
  const std::string sentence = "please send the report to the team schedule the meeting for tomorrow morning";
  const fs::path dir = fs::temp_directory_path() / ("duz-desktop-dictation-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "g.gram") << duz::tools::standin::jsgf_grammar({sentence});
  const std::string raw = (dir / "raw.wav").string(), wav = (dir / "speech.wav").string(),
                    long_wav = (dir / "long.wav").string(), silence = (dir / "silence.wav").string();
  // One breath of about 5 s with a little silence around it; the same three times for the
  // recording figure (with pauses, so that the segmenter uploads while the chord is held); and
  // 12 s of silence.
  if (run("espeak-ng -w '" + raw + "' '" + sentence + "' && sox '" + raw + "' '" + wav + "' pad 0.3 0.1 && sox '" + wav +
          "' '" + wav + "' '" + wav + "' '" + long_wav + "' && sox -n -r 22050 -c 1 '" + silence + "' trim 0 12") != 0) {
    return fail("espeak-ng or sox failed");
  }

  std::ostringstream standin_log;
  duz::tools::standin::StandinOptions options;
  options.grammar_file = (dir / "g.gram").string();
  options.account_port = 0;
  options.quota_limit = 100000;
  duz::tools::standin::StandinService standin(options, standin_log);
  {
    // Straight into the keyring's standard input: the token touches no file.
    FILE* store = ::popen("secret-tool store --label='DuzivurOveri account' xdg:schema app.velmora.duzivuroveri.Credential "
                          "service velmora user velmora-voice-desktop-token",
                          "w");
    const std::string token = standin.issue_token();
    if (!store || std::fwrite(token.data(), 1, token.size(), store) != token.size() || ::pclose(store) != 0) {
      return fail("the token could not be stored in the keyring");
    }
  }

  const fs::path target_log = dir / "target.log";
  Spawned target;
  if (!target.start({target_path, "--log", target_log.string(), "--focus", "entry"})) return fail("no target window");
  if (!eventually([&] { return read_file(target_log).find("ready ") != std::string::npos; }, 20s)) {
    return fail("the target window never became ready");
  }

  const fs::path program_log = dir / "program.jsonl";
  Spawned program;
  if (!program.start({program_path}, {"DUZIVUROVERI_TEST_CONNECT_TO=" + standin.connect_to(),
                                      "DUZIVUROVERI_TEST_CA_FILE=" + duz::tools::standin::StandinService::ca_file(),
                                      "DUZIVUROVERI_TEST_LOG=" + program_log.string()},
                     (dir / "program.log").string())) {
    return fail("the program did not start");
  }
  auto is_command = [](const char* name) {
    return [name](const nlohmann::json& j) { return j.value("command", "") == name; };
  };
  if (!eventually([&] { return logged(program_log, is_command("pill_ready")); }, 60s)) return fail("no pill_ready");
  // The target window holds the foreground again (the program's windows may have taken it).
  const std::string target_xid = [&] {
    std::istringstream in(read_file(target_log));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ready ", 0) == 0) return line.substr(6);
    }
    return std::string();
  }();
  run("xdotool windowactivate --sync " + target_xid + " >/dev/null 2>&1");
  std::this_thread::sleep_for(2s);  // past the start-up work, as a user would be

  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("no display");
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L), super = XKeysymToKeycode(display, XK_Super_L);
  RawKeyListener paste_keys(XKeysymToKeycode(display, XK_v));
  auto key = [&](KeyCode code, bool down) {
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    XFlush(display);
  };

  std::vector<double> first_byte, to_chord;
  int typed = 0, early = 0;
  std::string failure;
  auto dictate = [&](const std::string& speech, bool measure, const std::function<void()>& while_speaking) -> bool {
    const std::size_t recordings = count_events(program_log, "recording:state", {{"recording", true}});
    const std::size_t ended = count_events(program_log, "recording:state", {{"recording", false}});
    const std::size_t requests_before = standin.requests().size();
    const std::size_t presses_before = paste_keys.presses().size();
    const std::string text_before = entry_text(target_log);
    key(ctrl, true);
    key(super, true);
    if (!eventually([&] { return count_events(program_log, "recording:state", {{"recording", true}}) > recordings; }, 10s)) {
      key(super, false);
      key(ctrl, false);
      failure = "the chord started no recording";
      return false;
    }
    std::thread side(while_speaking);
    run("paplay --device=mic_feed '" + speech + "'");
    side.join();
    const auto released = Clock::now();
    key(super, false);
    key(ctrl, false);
    if (speech == silence) {  // nothing to type: the session ends with no speech
      eventually([&] { return count_events(program_log, "recording:state", {{"recording", false}}) > ended; }, 30s);
      return true;
    }
    if (!eventually([&] { return entry_text(target_log).size() > text_before.size(); }, 30s)) {
      failure = "nothing was typed into the entry";
      return false;
    }
    if (!measure) return true;
    ++typed;
    eventually([&] { return paste_keys.presses().size() > presses_before; }, 2s);
    auto requests = standin.requests();
    auto decodes = standin.decode_times();
    std::optional<duz::fakes::RecordedRequest> upload;
    std::size_t uploads = 0;
    for (std::size_t r = requests_before; r < requests.size(); ++r) {
      if (requests[r].path == duz::fakes::kManagedTranscribePath) {
        upload = requests[r];
        ++uploads;
      }
    }
    auto presses = paste_keys.presses();
    if (!upload || decodes.empty() || presses.size() <= presses_before) return true;
    if (upload->arrived_at < released) {
      ++early;  // the segmenter had already ended the utterance at a pause
      return true;
    }
    first_byte.push_back(ms(upload->arrived_at - released));
    const auto answer_ready = upload->arrived_at + decodes.back();
    to_chord.push_back(ms(presses.back() - answer_ready));
    return true;
  };

  for (int i = 0; i < rounds; ++i) {
    if (!dictate(wav, true, [] {})) break;
    std::this_thread::sleep_for(500ms);
  }

  // CPU while recording, the waveform drawn: 8 s in the middle of about 12 s of speech.
  const std::string threads_py = (source / "bench/e2e/threads.py").string();
  const fs::path artefacts = build / "bench/e2e/artifacts";  // the screen while recording
  fs::create_directories(artefacts);
  const std::string pid = std::to_string(program.pid);
  auto measured = [&](const std::string& name) {
    return [&, name] {
      std::this_thread::sleep_for(2s);
      run("python3 '" + threads_py + "' snapshot " + pid + " > '" + (dir / (name + "0.json")).string() + "'");
      std::this_thread::sleep_for(8s);
      run("python3 '" + threads_py + "' snapshot " + pid + " > '" + (dir / (name + "1.json")).string() + "'");
      run("import -window root '" + (artefacts / ("recording-" + name + ".png")).string() + "'");
    };
  };
  if (failure.empty()) {
    dictate(long_wav, false, measured("speech"));
    std::this_thread::sleep_for(1s);
    // The same on a silent microphone, for comparison: the waveform's bars at rest.
    dictate(silence, false, measured("silence"));
  }
  XCloseDisplay(display);
  const bool alive = program.alive();
  standin.stop();

  std::printf("%d dictations, %d typed, %d uploaded before the release (left out)%s\n", rounds, typed, early,
              alive ? "" : "; the program ended");
  if (!failure.empty() || !alive) {
    std::printf("stopped: %s; the program's last lines:\n", failure.empty() ? "the program ended" : failure.c_str());
    std::fflush(stdout);
    run("tail -n 20 '" + (dir / "program.log").string() + "'");
  }
  report("key release -> first request byte", first_byte, "<= 30 ms");
  report("transcript ready -> paste chord's V", to_chord, "<= 60 ms");
  for (const char* name : {"speech", "silence"}) {
    if (!fs::exists(dir / (std::string(name) + "1.json"))) continue;
    std::printf("CPU while recording with the waveform drawn, %s (goal <= 15 %% of one core):\n", name);
    std::fflush(stdout);
    run("python3 '" + threads_py + "' report '" + (dir / (std::string(name) + "0.json")).string() + "' '" +
        (dir / (std::string(name) + "1.json")).string() + "' | awk 'NR <= 14 || /^total/'");
  }
  fs::remove_all(dir);
  return failure.empty() && alive ? 0 : 1;
}
