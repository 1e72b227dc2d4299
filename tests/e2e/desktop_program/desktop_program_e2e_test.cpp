// The program's chords from outside: keys typed with xdotool, the program's answers read from
// its test log. Nobody is signed in, so a start or a paste-last ends at the sign-in gate with
// "auth:required": that is how far a chord must get.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "e2e_program.hpp"

namespace duz::e2e {
namespace {

ProgramOptions with_config(const std::filesystem::path& folder, const std::string& config_json) {
  ProgramOptions o;
  auto config = folder / "config";
  std::filesystem::create_directories(config / "app.velmora.duzivuroveri");
  std::ofstream(config / "app.velmora.duzivuroveri" / "config.json") << config_json;
  o.env["XDG_CONFIG_HOME"] = config.string();
  return o;
}

void xdotool(const std::string& args) { (void)std::system(("xdotool " + args).c_str()); }

std::vector<bool> armed(const Program& p) {
  std::vector<bool> out;
  for (const auto& e : p.events("ptt:armed")) out.push_back(e.value("payload", false));
  return out;
}

TEST(DesktopProgram, CtrlSuperHeldArmsTheSessionAndItsReleaseEndsIt) {
  auto folder = test_folder("ptt");
  Program program(folder, with_config(folder, R"({"hotkey":"Ctrl+Win","trigger_mode":"ptt"})"));
  ASSERT_TRUE(program.wait_stderr("Native Windows Ctrl+Win hook registered (mode: Ptt)")) << program.stderr_text();
  ASSERT_TRUE(program.wait_page_load("dashboard"));  // setup is over: the event loop serves
  xdotool("keydown ctrl keydown super sleep 0.08 keyup super keyup ctrl");
  xdotool("keydown ctrl keydown super sleep 0.4 keyup super keyup ctrl");
  EXPECT_TRUE(eventually([&] { return armed(program).size() >= 2; }, 10s)) << program.stderr_text();
  EXPECT_EQ(armed(program), (std::vector<bool>{true, false})) << "the 80 ms hold armed nothing";
  EXPECT_TRUE(program.wait_event("auth:required", 10s)) << "the armed chord reached the session start";
}

TEST(DesktopProgram, AVadChordStartsASessionAndAltShiftZPastesLast) {
  auto folder = test_folder("vad");
  Program program(folder, with_config(folder, R"({"hotkey":"Ctrl+Alt+V","trigger_mode":"vad"})"));
  ASSERT_TRUE(program.wait_stderr("Hotkey registered: Ctrl+Alt+V (mode: Vad)")) << program.stderr_text();
  ASSERT_TRUE(program.wait_page_load("dashboard"));
  xdotool("key ctrl+alt+v");
  EXPECT_TRUE(program.wait_event("auth:required", 10s)) << program.stderr_text();
  auto before = program.events("auth:required").size();
  xdotool("keydown alt keydown shift key z keyup shift keyup alt");
  EXPECT_TRUE(eventually([&] { return program.events("auth:required").size() > before; }, 10s))
      << program.stderr_text();
  EXPECT_TRUE(program.wait_stderr("paste_last_transcript failed: Entre na sua conta para usar o DuzivurOveri."));
}

}  // namespace
}  // namespace duz::e2e
