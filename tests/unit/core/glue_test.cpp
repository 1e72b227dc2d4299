// The glue between the pages, the tray and the desktop: the tray's microphone refresh, the
// effective hotkey, the toggle command, the upgrade page, the diagnostics and the sound
// settings, on fake neighbours with the headless host's event loop running.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/glue/glue_commands.hpp"
#include "core/glue/tray_refresh.hpp"
#include "core_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

namespace fs = std::filesystem;
using services::TrayIconEvent;

// Polls every 5 ms for up to 500 rounds, so it gives up after about 2.5 s plus the time the
// predicate takes. The call after the loop looks once more after the last sleep, and its result is
// the answer.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The fixture's application with its event loop running on a thread of its own (setup runs
// there first), so that work posted to the loop is carried out.
struct RunningCore {
  CoreFixture f{/*with_setup=*/false};
  std::thread loop;
  RunningCore() {
    loop = std::thread([this] { f.app->run({}); });
    // The tracker thread is started by one of the last setup steps, well after the tray step, so
    // once its entry is in the log the tray handler is installed and a test may fetch it.
    EXPECT_TRUE(eventually([this] { return f.fakes.desktop->log.count("foreground_tracker_thread") == 1; }));
  }
  ~RunningCore() {
    // The exit request has to come before the join, which would otherwise wait for a loop that
    // never ends. Joining in the destructor's body also keeps f alive until the thread that uses
    // it is gone.
    f.app->request_exit(0);
    loop.join();
  }
};

// Sets an environment variable for one scope and restores the earlier state on destruction. The
// optional tells a variable that was unset, which is removed again, from one that was set to an
// empty text, which is put back. The environment belongs to the whole process, so the change is
// visible to other threads while the object lives.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    // The old text is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(TrayRefresh, OnlyThePointerEnteringStartsAnEnumerationAndOneRunsAtATime) {
  RunningCore core;
  auto& f = core.f;
  auto handler = f.fakes.desktop->tray_handler();
  ASSERT_TRUE(handler);
  for (auto event : {TrayIconEvent::Click, TrayIconEvent::DoubleClick, TrayIconEvent::Move, TrayIconEvent::Leave}) {
    handler(f.app, event);
  }
  EXPECT_EQ(f.fakes.audio->log.count("enumerate_capture_devices"), 0u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The fake now blocks inside the enumeration until the promise is set. That keeps the first
  // refresh in flight for as long as the test needs to send a second Enter.
  f.fakes.audio->before_enumerate = [released] { released.wait(); };
  f.fakes.audio->devices = std::vector<std::string>{"USB Mic", "Virtual Microphone"};
  handler(f.app, TrayIconEvent::Enter);
  // Waiting for the call to be logged makes sure the worker is already inside the enumeration; the
  // second Enter then meets a busy refresh and not one that is about to start.
  ASSERT_TRUE(eventually([&] { return f.fakes.audio->log.count("enumerate_capture_devices") == 1; }));
  handler(f.app, TrayIconEvent::Enter);  // still enumerating: dropped
  EXPECT_TRUE(glue::tray_enumeration_busy());
  release.set_value();
  // The rebuild record carries the device names joined with "|", so this checks the list and its
  // order as well as the call.
  ASSERT_TRUE(eventually([&] { return f.fakes.desktop->log.count("rebuild_tray_microphones:USB Mic|Virtual Microphone") == 1; }));
  EXPECT_FALSE(glue::tray_enumeration_busy());
  // Still 1 after the first refresh has finished: the second Enter was dropped, not queued for
  // later.
  EXPECT_EQ(f.fakes.audio->log.count("enumerate_capture_devices"), 1u);

  // The next hover enumerates again; a failed enumeration leaves the list alone.
  f.fakes.audio->before_enumerate = nullptr;
  f.fakes.audio->devices = tl::unexpected(std::string("Connection refused"));
  handler(f.app, TrayIconEvent::Enter);
  // The call is logged before its result is handled, so the count alone is not enough; the busy
  // flag must clear too before the outcome can be judged.
  ASSERT_TRUE(eventually([&] { return f.fakes.audio->log.count("enumerate_capture_devices") == 2 && !glue::tray_enumeration_busy(); }));
  // A rebuild posted by mistake could still be waiting in the loop after the flag clears, so the
  // loop gets 20 ms to carry it out before the records are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto calls = f.fakes.desktop->log.calls();
  // Matches on the prefix so that a rebuild with any device list counts, even an empty one. The
  // single hit is the one from the first hover.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("rebuild_tray_microphones", 0) == 0; }),
            1);
}

TEST(GlueCommands, EffectiveHotkeyIsTheDesktopsAnswerForTheConfiguredChordAndMode) {
  CoreFixture f;
  f.fakes.settings->config = Json{{"hotkey", "Ctrl+Shift+D"}, {"trigger_mode", "vad"}};
  EXPECT_EQ(*f.call("get_effective_hotkey", "main"), Json("Ctrl+Shift+D"));
  // With no configuration there is no chord to ask the desktop about, and the store's error text
  // reaches the page unchanged.
  f.fakes.settings->config = tl::unexpected(std::string("config store unavailable"));
  EXPECT_EQ(f.call("get_effective_hotkey", "dashboard").error(), "config store unavailable");
}

TEST(GlueCommands, ToggleAnswersNullAndLeavesTheWorkToTheDesktop) {
  CoreFixture f;
  // The answer is null and not the new recording state, so a page cannot learn from it whether
  // recording is now on.
  EXPECT_EQ(*f.call("toggle_recording_cmd", "dashboard"), Json(nullptr));
  EXPECT_EQ(f.fakes.desktop->log.count("toggle_recording"), 1u);
}

TEST(GlueCommands, UpgradePageOpensThePricingSectionOfTheSite) {
  CoreFixture f;
  EXPECT_EQ(glue::upgrade_page_url(), "https://velmora.app/#pricing");
  EXPECT_EQ(*f.call("open_upgrade_page", "main"), Json(nullptr));
  auto ops = f.app->services_record()["ops"];
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back()["op"], "open_url");
  EXPECT_EQ(ops.back()["url"], "https://velmora.app/#pricing");
  EXPECT_EQ(ops.back()["with"], nullptr);
}

TEST(Diagnostics, FifteenKeysInOrderFromTheConfigTheSessionAndTheModelFile) {
  CoreFixture f;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  fs::path folder = fs::temp_directory_path() / ("duz-diag-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  Json config = f.fakes.settings->default_config();
  // Values are picked so that each copied key can be recognised in the answer. The last four
  // settings, from provider to update_channel, must not appear in it: ten settings are copied, and
  // the platform, three session facts and the model file check make up fifteen.
  config = Json{{"language", "en"},          {"hotkey", "AltRight"},        {"auto_paste", false},
                {"auto_start", true},        {"input_device", "USB Mic"},   {"transcription_mode", "cloud"},
                {"local_model", "small.en"}, {"openai_model", "whisper-1"}, {"detection_preset", "noisy"},
                {"trigger_mode", "toggle"},  {"provider", "groq"},          {"warm_mic", true},
                {"raw_capture", false},      {"update_channel", "nightly"}};
  f.fakes.settings->config = config;
  f.fakes.settings->openai_key = true;
  // Only the path is made known here. No file exists there yet, so the first answer must say that
  // the model is not downloaded.
  f.fakes.transcription->known_models["small.en"] = folder / "ggml-small.en.bin";
  {
    // The block ends the guard before the command is called, since the command reads the same
    // state and would wait for a lock this thread still held.
    auto state = f.app->state<SharedAppState>()->lock_quiet();
    state->is_recording = true;
    state->text_target = services::TextTarget{42, 1, 2, "Editor"};
  }
  auto answer = f.call("get_diagnostics", "dashboard");
  ASSERT_TRUE(answer) << answer.error();
  std::vector<std::string> keys;
  // The keys are gathered in the order of iteration, so a key in the wrong place fails here with a
  // list that is easier to read than the full text compared below.
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "is_recording", "has_api_key", "has_text_target", "language",
                                            "hotkey", "auto_paste", "auto_start", "input_device", "transcription_mode",
                                            "local_model", "local_model_downloaded", "openai_model", "detection_preset",
                                            "trigger_mode"}));
  EXPECT_EQ(answer->dump(),
            R"({"platform":"linux","is_recording":true,"has_api_key":true,"has_text_target":true,"language":"en",)"
            R"("hotkey":"AltRight","auto_paste":false,"auto_start":true,"input_device":"USB Mic",)"
            R"("transcription_mode":"cloud","local_model":"small.en","local_model_downloaded":false,)"
            R"("openai_model":"whisper-1","detection_preset":"noisy","trigger_mode":"toggle"})");
  // Any entry at the model's path counts, even a dangling link; an unknown id is not downloaded.
  fs::create_symlink(folder / "elsewhere", folder / "ggml-small.en.bin");
  EXPECT_EQ(f.call("get_diagnostics", "main")->at("local_model_downloaded"), true);
  // Differs from the known id only in its capital letter. The lookup is exact, so the file counts
  // as absent although the link is still there, while the configured id is reported as written.
  config["local_model"] = "Small.en";
  f.fakes.settings->config = config;
  auto unknown = f.call("get_diagnostics", "main");
  EXPECT_EQ(unknown->at("local_model_downloaded"), false);
  EXPECT_EQ(unknown->at("local_model"), "Small.en");
  f.fakes.settings->config = tl::unexpected(std::string("config store unavailable"));
  EXPECT_EQ(f.call("get_diagnostics", "main").error(), "config store unavailable");
  fs::remove_all(folder);
}

TEST(SoundSettings, TheHeadlessOpenerRecordsWhatItWouldStart) {
  CoreFixture f;
  fs::path bin = fs::temp_directory_path() / ("duz-sound-bin-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  // PATH now names only an empty folder, so programs installed on the machine cannot change the
  // result and the first call finds nothing to start.
  ScopedEnv path("PATH", bin.string());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "X-Cinnamon");
  EXPECT_EQ(f.call("open_mic_settings", "dashboard").error(), "no sound settings program found; install pavucontrol");
  {
    // The stream is a temporary that closes at the end of this statement, so the file is fully
    // written before its mode is changed.
    std::ofstream(bin / "pavucontrol") << "#!/bin/sh\n";
  }
  // A newly written file has no execute permission; this gives it to the owner so that the file
  // can pass for a program.
  fs::permissions(bin / "pavucontrol", fs::perms::owner_all);
  EXPECT_EQ(*f.call("open_mic_settings", "dashboard"), Json(nullptr));
  auto ops = f.app->services_record()["ops"];
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back()["op"], "open_sound_settings");
  // Two plain strings in braces make a JSON array here, not a key with its value, so this compares
  // the whole argument list.
  EXPECT_EQ(ops.back()["argv"], (Json{"pavucontrol", "--tab=4"}));
  fs::remove_all(bin);
}

}  // namespace
}  // namespace duz::core::testing
