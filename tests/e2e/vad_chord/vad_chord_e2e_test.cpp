// Hands-free dictation started by a chord, on the desktop host as a user has it: the chord
// typed once with XTest (xdotool), a sentence spoken into the private sound server's virtual
// microphone, nothing else done. The session must end by itself after the pause, and the
// stand-in service's recognition of what the program captured must land in the GTK target's
// entry, with the clipboard given back. Both hands-free routes: the Ctrl+Win hook and a global
// shortcut. At exit the program hands what it owns on the clipboard to a clipboard manager.
// Screenshots, the target's and the stand-in's logs land in artifacts/ of this build folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_program.hpp"
#include "fake_clipboard_manager.hpp"
#include "standin_service/standin.hpp"

extern char** environ;

namespace duz::e2e {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSentences = {"please send the report to the team",
                                             "schedule the meeting for tomorrow morning"};
const std::string kKept = "what the clipboard held before";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The dashboard page checks the stored token at the account origin's fixed loopback port,
// where other programs on the machine may answer for other tokens (and sign us out). The port
// is ours when tests/env gave this run a network namespace of its own.
bool own_network() {
  const char* own = std::getenv("DUZ_OWN_NETWORK");
  return own && std::string_view(own) == "1";
}

std::string clipboard() { return run_command("timeout 5 xclip -selection clipboard -o 2>/dev/null"); }

// The GTK target window of tests/fixtures/desktop, its entry focused.
class Target {
 public:
  explicit Target(fs::path log) : log_(std::move(log)) {
    fs::remove(log_);
    std::vector<std::string> args{DUZ_TARGET_PATH, "--log", log_.string(), "--focus", "entry"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Target() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string window() const {
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ready ", 0) == 0) return line.substr(6);
    }
    return {};
  }
  // The entry's last content ("text entry <content>" lines).
  std::string entry() const {
    std::istringstream in(read_file(log_));
    std::string text;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("text entry ", 0) == 0) text = line.substr(11);
      if (line == "text entry") text.clear();
    }
    return text;
  }
  bool logged(const std::string& needle) const { return read_file(log_).find(needle) != std::string::npos; }
  // Brings the window to the front (the dashboard takes the focus when its page first loads).
  bool activate() const {
    return eventually(
        [&] {
          auto active = run_command("xdotool getactivewindow 2>/dev/null");
          if (std::stoull("0" + active) == std::stoull("0" + window())) return true;
          run("xdotool windowactivate " + window() + " >/dev/null 2>&1");
          return false;
        },
        20s);
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

struct Route {
  const char* name;
  const char* config;
  const char* registered;  // the program's log line once the chord listens
  const char* chord;       // xdotool arguments: the chord typed once
  bool arms;               // the Ctrl+Win hook reports "ptt:armed" true (and never false)
};

class VadChord : public ::testing::TestWithParam<Route> {
 protected:
  static void SetUpTestSuite() { own_network_ = own_network(); }

  void SetUp() override {
    folder_ = test_folder(std::string("vad_chord_") + GetParam().name);
    artefacts_ = fs::path(DUZ_ARTIFACTS_DIR) / GetParam().name;
    fs::remove_all(artefacts_);
    fs::create_directories(artefacts_);
    std::ofstream(artefacts_ / "sentences.gram") << tools::standin::jsgf_grammar(kSentences);
    standin_log_.open(artefacts_ / "standin.log");
    tools::standin::StandinOptions options;
    options.grammar_file = (artefacts_ / "sentences.gram").string();
    // Without a network of our own, no account origin: the page then keeps the stored token.
    if (!own_network_) options.account_port = 0;
    standin_ = std::make_unique<tools::standin::StandinService>(options, standin_log_);
    token_ = standin_->issue_token();
    // Signed in as at any later start: the account token is in the session's keyring.
    std::string stored = run_command("printf '%s' '" + token_ +
                                     "' | secret-tool store --label='DuzivurOveri account' "
                                     "xdg:schema app.velmora.duzivuroveri.Credential service velmora "
                                     "user velmora-voice-desktop-token 2>&1; echo rc=$?");
    ASSERT_NE(stored.find("rc=0"), std::string::npos) << stored;
  }

  void TearDown() override {
    program_.reset();
    standin_->stop();
    standin_log_.close();
    for (const char* name : {"log.jsonl", "stderr.txt"}) {
      if (fs::exists(folder_ / name)) fs::copy_file(folder_ / name, artefacts_ / name, fs::copy_options::overwrite_existing);
    }
    // The account token reaches no log and no artefact.
    for (const auto& dir : {artefacts_, folder_}) {
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
          EXPECT_EQ(read_file(entry.path()).find(token_), std::string::npos) << "the token in " << entry.path();
        }
      }
    }
  }

  void start_program(const std::string& config_json) {
    auto config = folder_ / "config" / "app.velmora.duzivuroveri";
    fs::create_directories(config);
    std::ofstream(config / "config.json") << config_json;
    ProgramOptions options;
    options.env["XDG_CONFIG_HOME"] = (folder_ / "config").string();
    options.env["DUZIVUROVERI_TEST_CONNECT_TO"] = standin_->connect_to();
    options.env["DUZIVUROVERI_TEST_CA_FILE"] = tools::standin::StandinService::ca_file();
    options.env["PULSE_SERVER"] = std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native";
    program_ = std::make_unique<Program>(folder_, options);
  }

  // espeak-ng's speech with silence around it, played into the virtual microphone in real time.
  void speak(const std::string& sentence) {
    const auto raw = artefacts_ / "speech.raw.wav", wav = artefacts_ / "speech.wav";
    ASSERT_EQ(run("espeak-ng -w '" + raw.string() + "' '" + sentence + "'"), 0);
    ASSERT_EQ(run("sox '" + raw.string() + "' '" + wav.string() + "' pad 0.4 0.4"), 0);
    ASSERT_EQ(run("paplay --device=mic_feed '" + wav.string() + "'"), 0);
  }

  std::vector<bool> recording_states() const {
    std::vector<bool> out;
    for (const auto& e : program_->events("recording:state")) out.push_back(e["payload"].value("recording", false));
    return out;
  }

  static inline bool own_network_ = false;
  fs::path folder_, artefacts_;
  std::ofstream standin_log_;
  std::unique_ptr<tools::standin::StandinService> standin_;
  std::string token_;
  std::unique_ptr<Program> program_;
};

TEST_P(VadChord, OnePressRecordsUntilThePauseAndTheTextLands) {
  const Route& route = GetParam();
  const std::string& sentence = route.arms ? kSentences[0] : kSentences[1];
  Target target(artefacts_ / "target.log");
  ASSERT_TRUE(eventually([&] { return !target.window().empty(); }, 20s)) << "the target window never became ready";
  std::ofstream(artefacts_ / "clipboard.txt") << kKept;
  ASSERT_EQ(run("xclip -selection clipboard -i '" + (artefacts_ / "clipboard.txt").string() + "'"), 0);

  start_program(route.config);
  ASSERT_TRUE(program_->wait_stderr(route.registered)) << program_->stderr_text();
  ASSERT_TRUE(program_->wait_page_load("dashboard")) << program_->stderr_text();
  ASSERT_TRUE(program_->wait_record(
      [](const Json& r) { return r.value("host", "") == "invoke" && r.value("command", "") == "pill_ready"; }))
      << program_->stderr_text();
  ASSERT_TRUE(target.activate()) << "the target never held the foreground";
  screenshot(std::string(route.name) + "-before");

  run(std::string("xdotool ") + route.chord);
  auto started = program_->wait_record([](const Json& r) {
    return r.value("event", "") == "recording:state" && r["payload"].value("recording", false);
  });
  ASSERT_TRUE(started) << program_->stderr_text();
  EXPECT_EQ(started->at("payload").value("trigger", ""), "shortcut");
  speak(sentence);
  screenshot(std::string(route.name) + "-spoken");

  // Nobody stops it: the pause ends the session, and the recognised sentence is pasted.
  EXPECT_TRUE(eventually([&] { return recording_states() == std::vector<bool>{true, false}; }, 30s))
      << ::testing::PrintToString(recording_states()) << program_->stderr_text();
  EXPECT_TRUE(eventually(
      [&] { return tools::standin::spoken_words(target.entry()).find(sentence) != std::string::npos; }, 30s))
      << "entry: " << target.entry() << "\n"
      << program_->stderr_text();
  screenshot(std::string(route.name) + "-typed");
  EXPECT_TRUE(eventually([&] { return clipboard() == kKept; }, 10s)) << "clipboard: " << clipboard();
  EXPECT_EQ(standin_->requests().empty(), false);

  std::vector<bool> armed;
  for (const auto& e : program_->events("ptt:armed")) armed.push_back(e.value("payload", false));
  EXPECT_EQ(armed, route.arms ? std::vector<bool>{true} : std::vector<bool>{}) << "hands-free: no release event";
  EXPECT_FALSE(target.logged("Super_L")) << "the chord reached the target";

  // At exit the given-back text stays on the clipboard through a clipboard manager.
  desktop::fakes::FakeClipboardManager manager;
  ASSERT_TRUE(manager.started());
  EXPECT_EQ(program_->stop(), 0) << program_->stderr_text();
  auto saved = manager.saved();
  ASSERT_TRUE(saved) << "the program ended without handing the clipboard over";
  EXPECT_EQ(saved->text, kKept);
  EXPECT_EQ(clipboard(), kKept);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, VadChord,
    ::testing::Values(Route{"ctrl_win_hook", R"({"hotkey":"Ctrl+Win","trigger_mode":"vad"})",
                            "Native Windows Ctrl+Win hook registered (mode: Vad)",
                            "keydown ctrl keydown super sleep 0.3 keyup super keyup ctrl", true},
                      Route{"global_shortcut", R"({"hotkey":"Ctrl+Alt+V","trigger_mode":"vad"})",
                            "Hotkey registered: Ctrl+Alt+V (mode: Vad)", "key ctrl+alt+v", false}),
    [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace duz::e2e
