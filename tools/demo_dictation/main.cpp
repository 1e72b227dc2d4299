// demo_dictation: one push-to-talk dictation of real speech into a real text field, on the
// desktop it runs on (scripts/demo gives it a private one: X server, window manager, session
// bus, keyring and a sound server with a virtual microphone).
//   demo_dictation --target PATH --out DIR [--account-port N] [--sentence TEXT]...
// It starts the stand-in service (the pages' account origin on port N, 43128 by default: the
// dev preset's), the GTK target window with its
// entry focused and the program; stores a signed-in token through the program's own credential
// store; holds Ctrl+Super with XTest (xdotool), speaks each sentence into the virtual
// microphone with espeak-ng and paplay, releases; then prints what the entry holds, the new
// history row and the "metrics:dictation" figures. Screenshots and the logs go to DIR.
// Exit status 0 only when the entry holds every sentence, the clipboard holds again what it
// held before, no modifier is left down and the chord never reached the target.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "bridge_client.hpp"
#include "demo_dictation/desktop_kit.hpp"
#include "standin_service/standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace demo = duz::tools::demo;
using duz::testing::Json;
using namespace std::chrono_literals;

int fail(const std::string& what) {
  std::cerr << "demo: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path target_path, out;
  std::vector<std::string> sentences;
  duz::tools::standin::StandinOptions options;
  const char* usage = "usage: demo_dictation --target PATH --out DIR [--account-port N] [--sentence TEXT]...";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--target") target_path = argv[i + 1];
    else if (arg == "--out") out = argv[i + 1];
    else if (arg == "--sentence") sentences.push_back(argv[i + 1]);
    else if (arg == "--account-port") {
      try {
        options.account_port = std::stoi(argv[i + 1]);
      } catch (const std::exception&) {
        return fail(usage);
      }
    }
  }
  if (sentences.empty()) sentences = {"please send the report to the team", "schedule the meeting for tomorrow morning"};
  if (out.empty()) return fail(usage);
  fs::create_directories(out);
  if (target_path.empty() || !fs::exists(target_path)) {
    return fail("the GTK target window (tests/fixtures/desktop) is not in this build");
  }

  std::ofstream(out / "sentences.gram") << duz::tools::standin::jsgf_grammar(sentences);
  std::ofstream standin_log(out / "standin.log");
  options.grammar_file = (out / "sentences.gram").string();
  std::unique_ptr<duz::tools::standin::StandinService> standin;
  try {
    standin = std::make_unique<duz::tools::standin::StandinService>(options, standin_log);
  } catch (const std::exception& error) {
    return fail(std::string("the stand-in service cannot start: ") + error.what());
  }
  const std::string token = standin->issue_token();

  // The target window, its entry focused.
  demo::TargetWindow target(target_path, out / "target.log", {"--focus", "entry"});
  if (!target.ready()) return fail("the target window never became ready");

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
    for (const auto& path : demo::files_holding(out, token)) {
      std::cerr << "demo: the account token is in " << path.string() << "\n";
      status = 1;
    }
    return status;
  };
  if (!program.invoke("auth_set_token", "dashboard", Json{{"token", token}}) ||
      !program.invoke("auth_changed", "dashboard", Json{{"authenticated", true}})) {
    return finish(fail("signing in failed"));
  }

  // What the user had on the clipboard must be there again after the dictation's paste.
  const std::string kept = "what the clipboard held before";
  if (!demo::set_clipboard(kept, out)) return finish(fail("xclip could not take the clipboard"));

  std::cout << "demo: holding Ctrl+Super and speaking " << sentences.size() << " sentences\n";
  demo::run({"xdotool", "keydown", "ctrl", "keydown", "super"});
  if (!program.wait_event("ptt:armed", 5s)) {
    demo::run({"xdotool", "keyup", "super", "keyup", "ctrl"});
    return finish(fail("the push-to-talk chord never armed (are the X11 hotkeys in this build?)"));
  }
  int spoken = 0;
  for (const auto& sentence : sentences) {
    auto wav = demo::speech_file(sentence, out);
    if (!wav) return finish(fail(wav.error()));
    demo::run(demo::play_command(*wav));
    if (spoken++ == 0) demo::run({"import", "-window", "root", (out / "recording.png").string()});
  }
  demo::run({"xdotool", "keyup", "super", "keyup", "ctrl"});

  auto holds_all = [&] {
    const std::string text = duz::tools::standin::spoken_words(target.entry_text());
    for (const auto& s : sentences) {
      if (text.find(s) == std::string::npos) return false;
    }
    return true;
  };
  const bool typed = demo::eventually(holds_all, 30s);
  demo::run({"import", "-window", "root", (out / "typed.png").string()});
  auto metrics = program.wait_event("metrics:dictation", 5s);
  auto history = program.invoke("history_get", "dashboard", Json{{"limit", 1}, {"offset", 0}});

  std::cout << "text field: " << target.entry_text() << "\n";
  if (history && !(*history)["rows"].empty()) std::cout << "history row: " << (*history)["rows"][0].dump() << "\n";
  if (metrics) std::cout << "metrics:dictation: " << metrics->payload.dump() << "\n";
  std::cout << "artefacts: " << out.string() << "\n";
  if (!typed) return finish(fail("the text field does not hold the spoken sentences"));
  if (!demo::eventually([&] { return demo::clipboard_text() == kept; }, 5s)) {
    return finish(fail("the clipboard was not given back: it holds \"" + demo::clipboard_text() + "\""));
  }
  if (auto down = demo::modifiers_down(); !down.empty()) return finish(fail("a modifier is left down: " + down.front()));
  if (target.log().find("Super_L") != std::string::npos) {
    return finish(fail("the chord's Super reached the target window"));
  }
  return finish(0);
}
