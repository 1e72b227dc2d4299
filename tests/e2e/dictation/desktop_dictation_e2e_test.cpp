// Dictations of real speech on the desktop host, as a user makes them: the program with its real
// pages on a private desktop, signed in through a token in the keyring, its peers served by the
// stand-in service (which also answers the pages' account origin), the GTK target window as the
// application that has the focus, the chords pressed with XTest. Each test runs on a desktop of
// its own (one ctest entry per test). What the program logs, the stand-in's request log and the
// screenshots stay under artifacts/, and none of them may hold the account token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "demo_dictation/desktop_kit.hpp"
#include "e2e_program.hpp"
#include "screen_frames.hpp"
#include "standin_service/standin.hpp"

namespace duz::e2e {
namespace {

namespace fs = std::filesystem;
namespace demo = tools::demo;
namespace standin = tools::standin;

const std::vector<std::string> kSentences = {"please send the report to the team",
                                             "schedule the meeting for tomorrow morning"};

bool event_is(const Json& record, const std::string& name, const Json& payload) {
  return record.value("event", "") == name && record["payload"] == payload;
}

class DesktopDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = test_folder(name_);
    shots_ = fs::path(DUZ_ARTIFACTS_DIR) / name_;
    fs::remove_all(shots_);
    fs::create_directories(shots_);
    std::ofstream(folder_ / "sentences.gram") << standin::jsgf_grammar(kSentences);
    log_.open(folder_ / "standin.log");
    standin::StandinOptions options;
    options.grammar_file = (folder_ / "sentences.gram").string();
    // The account origin's port is shared by lock within one test run; another run on the same
    // machine may still hold it.
    std::string why;
    ASSERT_TRUE(eventually(
        [&] {
          try {
            standin_ = std::make_unique<standin::StandinService>(options, log_);
            return true;
          } catch (const std::exception& error) {
            why = error.what();
            return false;
          }
        },
        180s))
        << why;
    token_ = standin_->issue_token();
    ASSERT_TRUE(store_account_token(token_));
  }

  void TearDown() override {
    if (program_) {
      EXPECT_EQ(demo::modifiers_down(), std::vector<std::string>{}) << "a modifier is left down";
    }
    targets_.clear();
    program_.reset();
    if (standin_) standin_->stop();
    log_.close();
    for (const auto& folder : {folder_, shots_}) {
      EXPECT_EQ(demo::files_holding(folder, token_), std::vector<fs::path>{}) << "the account token reached a file";
    }
  }

  // The program with `config` as its settings file; returns once the pill is on screen.
  void start(const std::string& config) {
    const fs::path settings = fs::path(std::getenv("XDG_CONFIG_HOME")) / DUZ_IDENTIFIER;
    fs::create_directories(settings);
    std::ofstream(settings / "config.json") << config;
    ProgramOptions options;
    options.env["DUZIVUROVERI_TEST_CONNECT_TO"] = standin_->connect_to();
    options.env["DUZIVUROVERI_TEST_CA_FILE"] = standin::StandinService::ca_file();
    program_ = std::make_unique<Program>(folder_, options);
    pill_ = program_->xid("main");
    ASSERT_TRUE(pill_) << program_->stderr_text();
    ASSERT_TRUE(program_->wait_record([](const Json& r) {
      return r.value("host", "") == "invoke" && r.value("command", "") == "pill_ready";
    })) << program_->stderr_text();
    auto idle = wait_pill_frame(*program_, *pill_, [](const Json&) { return true; });
    ASSERT_TRUE(idle) << "the pill never showed";
    idle_frame_ = *idle;
    ASSERT_TRUE(program_->wait_page_load("dashboard"));  // setup is over: the event loop serves
  }

  // A target window with the focus; `args` as the target takes them (--class ...).
  demo::TargetWindow& target(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--focus", "entry"});
    auto log = folder_ / ("target-" + std::to_string(targets_.size()) + ".log");
    targets_.push_back(std::make_unique<demo::TargetWindow>(DUZ_TARGET_PATH, log, args));
    auto& window = *targets_.back();
    EXPECT_TRUE(window.ready()) << "the target window never came up";
    EXPECT_TRUE(window.wait_focused()) << "the target window never got the focus";
    return window;
  }

  fs::path speech(const std::string& sentence) {
    auto wav = demo::speech_file(sentence, folder_, 0.4, 1.2);
    EXPECT_TRUE(wav) << wav.error();
    return wav ? *wav : fs::path();
  }
  void speak(const std::string& sentence) { ASSERT_EQ(demo::run(demo::play_command(speech(sentence))), 0); }

  // Ctrl+Super held while the sentence is spoken, then released: push-to-talk.
  void push_to_talk(const std::string& sentence) {
    demo::run({"xdotool", "keydown", "ctrl", "keydown", "super"});
    const bool armed = program_->wait_record([](const Json& r) { return event_is(r, "ptt:armed", true); }, 10s).has_value();
    if (armed) speak(sentence);
    demo::run({"xdotool", "keyup", "super", "keyup", "ctrl"});
    ASSERT_TRUE(armed) << program_->stderr_text();
  }

  std::size_t count(const std::string& name, const Json& payload) const {
    std::size_t n = 0;
    for (const auto& r : program_->records()) n += event_is(r, name, payload) ? 1 : 0;
    return n;
  }
  bool wait_count(const std::string& name, const Json& payload, std::size_t n, std::chrono::milliseconds limit = kWait) {
    return eventually([&] { return count(name, payload) >= n; }, limit);
  }

  // The rows of the history database, oldest first.
  std::vector<std::string> history_texts() const {
    const fs::path db = fs::path(std::getenv("XDG_CONFIG_HOME")) / DUZ_IDENTIFIER / "history.db";
    std::istringstream rows(run_command("sqlite3 '" + db.string() + "' 'SELECT text FROM transcripts ORDER BY id' 2>&1"));
    std::vector<std::string> out;
    for (std::string line; std::getline(rows, line);) out.push_back(line);
    return out;
  }

  static bool holds(const std::string& text, const std::string& sentence) {
    return standin::spoken_words(text).find(sentence) != std::string::npos;
  }

  // The texts a screen reader finds on the desktop, once they hold `text` (or after 30 s).
  static std::string accessible_texts_holding(const std::string& text) {
    std::string tree;
    (void)eventually(
        [&] {
          tree = run_command(std::string("/usr/bin/python3 ") + DUZ_ACCESSIBLE_TEXTS + " 2>&1");
          return tree.find(text) != std::string::npos;
        },
        30s);
    return tree;
  }

  static XWindowInfo area(const Json& frame, int margin = 0) {
    return XWindowInfo{frame["x"].get<int>() - margin, frame["y"].get<int>() - margin,
                       frame["width"].get<int>() + 2 * margin, frame["height"].get<int>() + 2 * margin, true, true};
  }
  // A screenshot of the pill's neighbourhood at `frame` (the whole screen without one), under
  // artifacts/<test>/.
  void shoot(const std::string& what, std::optional<Json> frame = std::nullopt) {
    screenshot(name_ + "/" + what, frame ? std::optional(area(*frame, 20)) : std::nullopt);
  }

  // Runs the first action of the accessible object named `name` (a screen reader's press).
  static bool press_accessible(const std::string& name) {
    return eventually(
        [&] {
          return demo::run({"/usr/bin/python3", DUZ_ACCESSIBLE_TEXTS, "--press", name}) == 0;
        },
        20s);
  }

  // The desktop's handler of web links: a browser that only fetches the page, which the
  // stand-in's account service takes as the user approving the sign-in.
  void use_browser_that_approves() {
    const fs::path browser = folder_ / "browser";
    std::ofstream(browser) << "#!/bin/sh\nexec /usr/bin/python3 -c "
                              "'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=10).read()' \"$1\"\n";
    fs::permissions(browser, fs::perms::owner_all);
    const fs::path apps = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "duz-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n";
    std::ofstream(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=duz-test-browser.desktop\n";
  }

  std::string name_;
  fs::path folder_, shots_;
  std::ofstream log_;
  std::unique_ptr<standin::StandinService> standin_;
  std::string token_;
  std::unique_ptr<Program> program_;
  std::optional<std::uint64_t> pill_;
  Json idle_frame_;
  std::vector<std::unique_ptr<demo::TargetWindow>> targets_;
};

// Ctrl+Win in toggle mode: one press starts a session that only the next press ends.
TEST_F(DesktopDictation, ToggleOnTheCtrlWinChordStartsAndTheNextPressStops) {
  start(R"({"hotkey":"Ctrl+Win","trigger_mode":"toggle"})");
  auto& editor = target();
  ASSERT_TRUE(program_->wait_stderr("Native Windows Ctrl+Win hook registered (mode: Toggle)")) << program_->stderr_text();

  // The chord is held until the session reports the change it makes (the hook acts on a
  // 150 ms hold), then released.
  auto press = [&](std::size_t changes) {
    demo::run({"xdotool", "keydown", "ctrl", "keydown", "super"});
    const bool seen = eventually([&] { return program_->events("recording:state").size() >= changes; }, 10s);
    demo::run({"xdotool", "keyup", "super", "keyup", "ctrl"});
    return seen;
  };
  ASSERT_TRUE(press(1)) << program_->stderr_text();
  EXPECT_EQ(program_->events("recording:state")[0]["payload"], (Json{{"recording", true}, {"trigger", "shortcut"}}));
  speak(kSentences[0]);
  // The pause after the sentence ends nothing: the session records until the second press.
  EXPECT_EQ(program_->events("recording:state").size(), 1u);
  ASSERT_TRUE(press(2)) << program_->stderr_text();
  EXPECT_EQ(program_->events("recording:state")[1]["payload"]["recording"], false);
  EXPECT_TRUE(eventually([&] { return holds(editor.entry_text(), kSentences[0]); }, 30s)) << editor.log();
  shoot("typed");
  EXPECT_TRUE(program_->wait_event("history:changed"));
  EXPECT_EQ(history_texts().size(), 1u);
}

// Another chord in toggle mode goes through the global-shortcut service: its press starts a
// session that ends by itself after the pause; a press while it records starts nothing new,
// and once it has ended the next press starts the next session.
TEST_F(DesktopDictation, ToggleOnAConfiguredChordStartsASessionThatEndsAfterThePause) {
  start(R"({"hotkey":"Ctrl+Alt+D","trigger_mode":"toggle"})");
  auto& editor = target();
  ASSERT_TRUE(program_->wait_stderr("Hotkey registered: Ctrl+Alt+D (mode: Toggle)")) << program_->stderr_text();

  const Json started = {{"recording", true}, {"trigger", "shortcut"}};
  demo::run({"xdotool", "key", "ctrl+alt+d"});
  ASSERT_TRUE(wait_count("recording:state", started, 1, 10s)) << program_->stderr_text();
  demo::Child voice(demo::play_command(speech(kSentences[1])));
  ASSERT_TRUE(program_->wait_record([](const Json& r) { return event_is(r, "speech:state", true); }, 20s))
      << program_->stderr_text();
  demo::run({"xdotool", "key", "ctrl+alt+d"});  // while the sentence is being spoken
  EXPECT_EQ(voice.wait(), 0);

  EXPECT_TRUE(eventually([&] { return holds(editor.entry_text(), kSentences[1]); }, 40s)) << editor.log();
  shoot("typed");
  EXPECT_EQ(count("recording:state", started), 1u) << "the press while recording started a second session";
  EXPECT_EQ(history_texts().size(), 1u);
  EXPECT_EQ(editor.log().find("key press d"), std::string::npos) << "the chord reached the target";

  demo::run({"xdotool", "key", "ctrl+alt+d"});
  EXPECT_TRUE(wait_count("recording:state", started, 2, 10s)) << program_->stderr_text();
}

// A terminal has the focus: the transcript is stored but nothing is typed and the clipboard is
// left alone; Alt+Shift+Z then pastes it into the next window.
TEST_F(DesktopDictation, ATerminalGetsNothingAndAltShiftZPastesTheRowIntoTheNextWindow) {
  start(R"({"hotkey":"Ctrl+Win","trigger_mode":"ptt"})");
  ASSERT_TRUE(program_->wait_stderr("Native Windows Ctrl+Win hook registered (mode: Ptt)")) << program_->stderr_text();
  auto& terminal = target({"--class", "XTerm"});
  const std::string kept = "what the clipboard held before";
  ASSERT_TRUE(demo::set_clipboard(kept, folder_));
  const auto owner = demo::clipboard_owner();

  push_to_talk(kSentences[0]);
  ASSERT_TRUE(program_->wait_event("dictation:no-target", 40s)) << program_->stderr_text();
  ASSERT_TRUE(program_->wait_event("history:changed"));
  auto rows = history_texts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(holds(rows[0], kSentences[0])) << rows[0];
  // The paste tip is wider than the idle stage.
  auto tip = wait_pill_frame(*program_, *pill_, [&](const Json& f) { return f["width"] > idle_frame_["width"]; });
  ASSERT_TRUE(tip) << json::dump(program_->calls("set_pill_frame"));
  EXPECT_TRUE(wait_drawn(area(*tip)));
  shoot("paste-tip", *tip);
  EXPECT_EQ(terminal.entry_text(), "");
  EXPECT_EQ(terminal.log().find("key press v"), std::string::npos) << terminal.log();
  EXPECT_EQ(demo::clipboard_owner(), owner) << "the clipboard changed hands";
  EXPECT_EQ(demo::clipboard_text(), kept);

  auto& editor = target();
  demo::run({"xdotool", "keydown", "alt", "keydown", "shift", "key", "z", "keyup", "shift", "keyup", "alt"});
  EXPECT_TRUE(eventually([&] { return editor.entry_text() == rows[0]; }, 20s)) << editor.log() << program_->stderr_text();
  shoot("pasted");
  EXPECT_TRUE(eventually([&] { return demo::clipboard_text() == kept; }, 10s)) << demo::clipboard_text();
  EXPECT_EQ(terminal.entry_text(), "");
  EXPECT_EQ(history_texts().size(), 1u);
}

// The dashboard in front: its web view is no text field, so the session's text goes to the last
// outside window that held the foreground, which is brought back to the front for it.
TEST_F(DesktopDictation, WithTheDashboardInFrontTheTextGoesToTheLastOutsideWindow) {
  start(R"({"hotkey":"Ctrl+Win","trigger_mode":"ptt"})");
  ASSERT_TRUE(program_->wait_stderr("Native Windows Ctrl+Win hook registered (mode: Ptt)")) << program_->stderr_text();
  auto& editor = target();
  // The program has to have seen the editor in front: the text-target poller finding its entry
  // twice (300 ms apart) leaves the foreground tracker, on a 150 ms rhythm, time to witness it.
  ASSERT_TRUE(wait_count("text-target:state", true, 2, 20s)) << program_->stderr_text();
  const auto dashboard = program_->xid("dashboard");
  ASSERT_TRUE(dashboard) << program_->stderr_text();
  auto active = [] { return std::strtoull(run_command("xdotool getactivewindow 2>/dev/null").c_str(), nullptr, 10); };
  demo::run({"xdotool", "windowactivate", std::to_string(*dashboard)});
  ASSERT_TRUE(eventually([&] { return active() == *dashboard; }, 20s)) << "the dashboard never came to the front";
  auto info = x_window_info(*dashboard);
  ASSERT_TRUE(info);
  EXPECT_TRUE(wait_drawn(*info));
  shoot("dashboard-in-front");

  push_to_talk(kSentences[1]);
  EXPECT_TRUE(eventually([&] { return holds(editor.entry_text(), kSentences[1]); }, 30s))
      << editor.log() << program_->stderr_text();
  EXPECT_TRUE(editor.wait_focused(10s)) << "the editor was not brought back to the front";
  shoot("typed");
  EXPECT_EQ(count("dictation:no-target", nullptr), 0u);
  ASSERT_TRUE(program_->wait_event("history:changed"));
  EXPECT_EQ(history_texts().size(), 1u);
}

// The pill during a push-to-talk dictation: the recording capsule while the chord is held,
// the idle handle again once the text has landed (and the clipboard given back).
TEST_F(DesktopDictation, ThePillShowsTheRecordingCapsuleAndReturnsToIdle) {
  start(R"({"hotkey":"Ctrl+Win","trigger_mode":"ptt"})");
  ASSERT_TRUE(program_->wait_stderr("Native Windows Ctrl+Win hook registered (mode: Ptt)")) << program_->stderr_text();
  auto& editor = target();
  shoot("idle", idle_frame_);
  const int idle_height = idle_frame_["height"].get<int>();
  const std::string kept = "what the clipboard held before";
  ASSERT_TRUE(demo::set_clipboard(kept, folder_));

  demo::run({"xdotool", "keydown", "ctrl", "keydown", "super"});
  std::optional<Json> capsule;
  if (wait_count("recording:state", Json{{"recording", true}, {"trigger", "shortcut"}}, 1, 10s)) {
    // The capsule is 32 px high: its frame is lower than the idle stage's.
    capsule = wait_pill_frame(*program_, *pill_, [&](const Json& f) { return f["height"].get<int>() < idle_height; });
    demo::Child voice(demo::play_command(speech(kSentences[1])));
    if (capsule && program_->wait_record([](const Json& r) { return event_is(r, "speech:state", true); }, 20s)) {
      shoot("recording", *capsule);
    }
    EXPECT_EQ(voice.wait(), 0);
  }
  demo::run({"xdotool", "keyup", "super", "keyup", "ctrl"});
  ASSERT_TRUE(capsule) << "no capsule frame: " << json::dump(program_->calls("set_pill_frame")) << program_->stderr_text();
  EXPECT_LT(capsule->at("width").get<int>(), idle_frame_["width"].get<int>() * 2);

  EXPECT_TRUE(eventually([&] { return holds(editor.entry_text(), kSentences[1]); }, 30s)) << editor.log();
  auto idle = wait_pill_frame(*program_, *pill_, [&](const Json& f) { return f == idle_frame_; });
  ASSERT_TRUE(idle) << json::dump(program_->calls("set_pill_frame").back());
  EXPECT_TRUE(wait_drawn(area(*idle)));
  shoot("after", *idle);
  // The paste went through the clipboard, which holds what it held before once more.
  EXPECT_TRUE(eventually([&] { return demo::clipboard_text() == kept; }, 10s)) << demo::clipboard_text();
  // The handle alone claims the pointer again.
  auto regions = program_->calls("set_pill_hit_regions");
  ASSERT_FALSE(regions.empty());
  EXPECT_EQ(regions.back()["args"]["regions"].size(), 1u) << json::dump(regions.back());
}

// The managed route answers that the week's quota is used up: the pill shows the limit card,
// nothing is typed and nothing stored.
TEST_F(DesktopDictation, TheManagedLimitReachedShowsTheLimitCard) {
  start(R"({"hotkey":"Ctrl+Win","trigger_mode":"ptt"})");
  ASSERT_TRUE(program_->wait_stderr("Native Windows Ctrl+Win hook registered (mode: Ptt)")) << program_->stderr_text();
  auto& editor = target();
  standin_->add_failure(*standin::parse_failure("managed:limit!"));

  push_to_talk(kSentences[0]);
  auto limit = program_->wait_event("dictation:limit-reached", 40s);
  ASSERT_TRUE(limit) << program_->stderr_text();
  EXPECT_EQ(limit->at("payload").at("remaining"), 0) << json::dump(*limit);
  auto card = wait_pill_frame(*program_, *pill_, [&](const Json& f) {
    return f["width"].get<int>() > idle_frame_["width"].get<int>() && f["height"].get<int>() > 100;
  });
  ASSERT_TRUE(card) << json::dump(program_->calls("set_pill_frame").back());
  EXPECT_TRUE(wait_drawn(area(*card)));
  // What a screen reader finds on the pill: the card's title.
  const std::string tree = accessible_texts_holding("Limite semanal atingido");
  EXPECT_NE(tree.find("Limite semanal atingido"), std::string::npos) << tree;
  shoot("limit-card", *card);
  EXPECT_EQ(editor.entry_text(), "");
  EXPECT_EQ(history_texts(), std::vector<std::string>{});
}

// The managed service fails the request (HTTP 500): the pill shows the error card and keeps
// it; no card that blames the speech or the microphone replaces it. Nothing is typed or stored.
TEST_F(DesktopDictation, AFailedRequestKeepsItsErrorCard) {
  start(R"({"hotkey":"Ctrl+Win","trigger_mode":"ptt"})");
  ASSERT_TRUE(program_->wait_stderr("Native Windows Ctrl+Win hook registered (mode: Ptt)")) << program_->stderr_text();
  auto& editor = target();
  standin_->add_failure(*standin::parse_failure("managed:status=500!"));

  push_to_talk(kSentences[0]);
  auto error = program_->wait_event("error", 40s);
  ASSERT_TRUE(error) << program_->stderr_text();
  EXPECT_EQ(error->at("payload"), "Não foi possível transcrever. Tente novamente.");
  // The commit is over once its metrics are out: every outcome event came before them.
  ASSERT_TRUE(program_->wait_event("metrics:dictation", 20s)) << program_->stderr_text();
  EXPECT_EQ(count("dictation:unintelligible", nullptr), 0u);
  EXPECT_TRUE(program_->events("dictation:mic-issue").empty());

  auto card = wait_pill_frame(*program_, *pill_, [&](const Json& f) {
    return f["width"].get<int>() > idle_frame_["width"].get<int>();
  });
  ASSERT_TRUE(card) << json::dump(program_->calls("set_pill_frame").back());
  EXPECT_TRUE(wait_drawn(area(*card)));
  // What a screen reader finds on the pill: the error's text, and no microphone advice.
  const std::string tree = accessible_texts_holding("Não foi possível transcrever");
  EXPECT_NE(tree.find("Não foi possível transcrever"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Não consegui entender"), std::string::npos) << tree;
  shoot("error-card", *card);
  EXPECT_EQ(editor.entry_text(), "");
  EXPECT_EQ(history_texts(), std::vector<std::string>{});
}

// The pill recorded every 15 ms through a push-to-talk dictation, idle → recording →
// processing → idle: every frame shows the painted pill on its resting centre, and none of them
// is empty.
TEST_F(DesktopDictation, ThePillHoldsStillThroughADictationAndAcrossASignIn) {
  const Rgb desktop{0x80, 0x80, 0x80};
  ASSERT_TRUE(paint_desktop(desktop));
  demo::run({"xdotool", "mousemove", "0", "0"});
  start(R"({"hotkey":"Ctrl+Win","trigger_mode":"ptt"})");
  ASSERT_TRUE(program_->wait_stderr("Native Windows Ctrl+Win hook registered (mode: Ptt)")) << program_->stderr_text();
  // The dashboard opened at the start reaches down over the pill's place: out of the way.
  auto dashboard = program_->xid("dashboard");
  ASSERT_TRUE(dashboard);
  demo::run({"xdotool", "windowminimize", "--sync", std::to_string(*dashboard)});
  auto& editor = target();
  const double rest_x = idle_frame_["x"].get<int>() + idle_frame_["width"].get<int>() / 2.0;
  const double rest_y = idle_frame_["y"].get<int>() + idle_frame_["height"].get<int>() / 2.0;
  const Area around{static_cast<int>(rest_x) - 220, static_cast<int>(rest_y) - 110, 440, 220};
  ASSERT_TRUE(eventually([&] {
    auto f = grab(around);
    return f && painted(*f, desktop).count > 0;
  })) << "the pill is not on the screen";
  shoot("desktop");

  // The transcription takes a while, so that the processing capsule shows for a good moment.
  standin_->add_failure(*standin::parse_failure("managed:delay=1500"));
  ScreenRecorder recorder(around, 15ms);
  push_to_talk(kSentences[0]);
  EXPECT_TRUE(eventually([&] { return holds(editor.entry_text(), kSentences[0]); }, 30s)) << editor.log();
  ASSERT_TRUE(wait_pill_frame(*program_, *pill_, [&](const Json& f) { return f == idle_frame_; }));
  // A last stretch of the idle pill after its frame settled.
  const std::size_t settled = recorder.count();
  ASSERT_TRUE(eventually([&] { return recorder.count() > settled + 20; }));
  auto frames = recorder.stop();
  ASSERT_GT(frames.size(), 100u);

  struct Seen {
    std::size_t index;
    Painted box;
  };
  std::vector<Seen> off, blank;
  // The states in the order seen, by the painted pill's size, each with its first frame.
  std::vector<std::pair<std::string, std::size_t>> states;
  std::ofstream listing(shots_ / "burst-frames.txt");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Painted p = painted(frames[i], desktop);
    listing << fmt::format("{} {:.1f} ms: {}x{} centred ({:.1f}, {:.1f})\n", i, frames[i].ms, p.right - p.left,
                           p.bottom - p.top, p.centre_x(), p.centre_y());
    if (p.count == 0) {
      blank.push_back({i, p});
      continue;
    }
    if (std::abs(p.centre_x() - rest_x) > 1.0 || std::abs(p.centre_y() - rest_y) > 1.0) off.push_back({i, p});
    const std::string size = fmt::format("{}x{}", p.right - p.left, p.bottom - p.top);
    if (states.empty() || states.back().first != size) states.emplace_back(size, i);
  }
  for (std::size_t k = 0; k < std::min<std::size_t>(states.size(), 12); ++k) {
    save_frame(frames[states[k].second], name_ + fmt::format("/burst-state-{}-{}", k, states[k].first));
  }
  for (std::size_t k = 0; k < std::min<std::size_t>(off.size(), 6); ++k) {
    save_frame(frames[off[k].index], name_ + "/burst-off-" + std::to_string(off[k].index));
  }
  for (std::size_t k = 0; k < std::min<std::size_t>(blank.size(), 3); ++k) {
    save_frame(frames[blank[k].index], name_ + "/burst-blank-" + std::to_string(blank[k].index));
  }
  std::string report;
  for (const auto& s : off) {
    if (report.size() > 4000) break;
    report += fmt::format("#{} at {:.0f} ms: {}x{} centred ({:.1f}, {:.1f})\n", s.index, frames[s.index].ms,
                          s.box.right - s.box.left, s.box.bottom - s.box.top, s.box.centre_x(), s.box.centre_y());
  }
  for (const auto& s : blank) report += report.size() > 8000 ? "" : fmt::format("#{} at {:.0f} ms: blank\n", s.index, frames[s.index].ms);
  const double mean_gap = frames.back().ms / static_cast<double>(frames.size() - 1);
  EXPECT_LE(mean_gap, 20.0) << "the recorder fell behind";
  // Idle, recording, processing, idle.
  EXPECT_GE(states.size(), 4u) << "not every state was seen";
  EXPECT_TRUE(off.empty() && blank.empty()) << "resting centre (" << rest_x << ", " << rest_y << "), "
                                             << frames.size() << " frames\n"
                                             << report;

  // Signed out, the chord pressed while nobody is signed in, signed in again: the pill comes
  // back where it rested, idle.
  const std::string idle_regions = json::dump(program_->calls("set_pill_hit_regions").back()["args"]);
  ASSERT_TRUE(press_accessible("Conta"));
  ASSERT_TRUE(press_accessible("Sair"));  // the menu's row
  ASSERT_TRUE(press_accessible("Sair"));  // the confirmation's button
  ASSERT_TRUE(program_->wait_record([](const Json& r) { return event_is(r, "auth:changed", false); }));
  ASSERT_TRUE(eventually([&] {
    auto info = x_window_info(*pill_);
    return info && !info->viewable;
  })) << "the pill stayed on screen";
  const std::size_t armed = count("ptt:armed", true);
  demo::run({"xdotool", "keydown", "ctrl", "keydown", "super"});
  const bool held = wait_count("ptt:armed", true, armed + 1, 10s);
  demo::run({"xdotool", "keyup", "super", "keyup", "ctrl"});
  ASSERT_TRUE(held) << program_->stderr_text();
  ASSERT_TRUE(program_->wait_event("auth:required", 10s)) << program_->stderr_text();
  const std::size_t errors = program_->events("error").size();
  ASSERT_GT(errors, 0u) << "the refused start raised no notice";

  use_browser_that_approves();
  ASSERT_TRUE(press_accessible("Entrar pelo navegador"));
  auto signed_in = [](const Json& r) { return event_is(r, "auth:changed", true); };
  ASSERT_TRUE(eventually([&] {
    auto all = program_->records();
    return std::count_if(all.begin(), all.end(), signed_in) >= 2;
  })) << program_->stderr_text();
  // Shown again at once with the idle frame, centred where it rested, and it stays so.
  std::optional<XWindowInfo> shown;
  ASSERT_TRUE(eventually([&] {
    shown = x_window_info(*pill_);
    return shown && shown->viewable;
  }));
  EXPECT_EQ(shown->width, idle_frame_["width"].get<int>()) << "a notice came back with the pill";
  EXPECT_EQ(shown->height, idle_frame_["height"].get<int>()) << "a notice came back with the pill";
  EXPECT_EQ(shown->x + shown->width / 2.0, rest_x);
  EXPECT_EQ(shown->y + shown->height / 2.0, rest_y);
  EXPECT_FALSE(eventually(
      [&] { return json::dump(program_->calls("set_pill_hit_regions").back()["args"]) != idle_regions; }, 1s))
      << json::dump(program_->calls("set_pill_hit_regions").back());
  EXPECT_EQ(json::dump(program_->calls("set_pill_frame").back()["args"]), json::dump(idle_frame_));
  demo::run({"xdotool", "windowminimize", "--sync", std::to_string(*dashboard)});
  EXPECT_TRUE(eventually([&] {
    auto f = grab(around);
    if (!f) return false;
    Painted p = painted(*f, desktop);
    return p.count > 0 && p.centre_x() == rest_x && p.centre_y() == rest_y && p.bottom - p.top < 24;
  })) << "the idle handle is not at its resting centre";
  shoot("after-sign-in", idle_frame_);
}

}  // namespace
}  // namespace duz::e2e
