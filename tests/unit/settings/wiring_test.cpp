// The settings as the program wires them into the core: the program's command bodies on a
// headless application whose other neighbours are the core's fakes, with an in-memory
// credential store and a temporary configuration home.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/commands/unavailable_commands.hpp"
#include "core/dashboard.hpp"
#include "core/setup.hpp"
#include "core/shared_records.hpp"
#include "fake_neighbours.hpp"
#include "framework/headless/headless_app.hpp"
#include "settings/credentials.hpp"
#include "settings_fixture.hpp"
#include "wiring/wiring.hpp"

namespace duz::settings::testing {
namespace {

using json::Json;
using Answer = tl::expected<Json, std::string>;

class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stores_for_tests();
    reset_credential_store_for_tests([this] { return store_; });
    core::reset_dashboard_values();
    core::reset_setup_guards();
  }
  void TearDown() override {
    reset_stores_for_tests();
    reset_credential_store_for_tests();
  }

  // The program's options with the core's fakes in place of every neighbour but the settings.
  void start() {
    auto options = wiring::program_run_options(nullptr);
    auto settings = options.neighbours.settings;
    options.neighbours = fakes_.neighbours();
    options.neighbours.settings = settings;
    options.clock = std::make_shared<FakeClock>();
    auto builder = core::configure_application(options);
    auto context = *options.neighbours.frontend->build_app_context({});
    framework::headless::HeadlessOptions host;
    host.auto_page_load = false;
    app_ = *framework::headless::HeadlessApp::build(std::move(builder), std::move(context), host);
    (void)core::setup(app_);
  }

  Answer call(const std::string& name, const std::string& window, Json args = Json::object()) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;
    app_->invoke(framework::Invocation{name, std::move(args), window, framework::Responder([&](Answer a) {
                                         std::lock_guard lock(m);
                                         answer = std::move(a);
                                         cv.notify_all();
                                       })});
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
    if (!answer) return tl::unexpected(std::string("no answer"));
    return *answer;
  }

  TempFolder home_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().c_str()};
  std::shared_ptr<InMemoryCredentialStore> store_ = std::make_shared<InMemoryCredentialStore>();
  core::fakes::FakeNeighbours fakes_;
  std::shared_ptr<framework::headless::HeadlessApp> app_;
};

// Valid arguments for every command that declares some.
Json valid_args(std::string_view command) {
  if (command == "set_config") return Json{{"config", Json::array({"pt", "Ctrl+Win", true, false, "default", "cloud",
                                                                   "base.en", "gpt-4o-mini-transcribe", "balanced",
                                                                   "ptt"})}};
  if (command == "auth_changed") return Json{{"authenticated", true}};
  if (command == "auth_set_token") return Json{{"token", "t"}};
  if (command == "set_pill_frame") return Json{{"width", 10}, {"height", 10}, {"x", 0}, {"y", 0}};
  if (command == "provider_key_set") return Json{{"provider", "openai"}, {"key", "k"}};
  if (command == "provider_key_has" || command == "provider_key_clear") return Json{{"provider", "openai"}};
  if (command == "delete_local_model" || command == "download_local_model") return Json{{"modelId", "base.en"}};
  if (command == "set_pill_hit_regions") return Json{{"regions", Json::array()}};
  if (command == "history_daily_totals") return Json{{"days", 7}};
  if (command == "set_telemetry_consent") return Json{{"granted", true}};
  if (command == "set_pill_dismiss_armed") return Json{{"armed", false}};
  return Json::object();
}

TEST_F(Wiring, ExactlyTheListedCommandsAreNotAvailableInTheProgram) {
  start();
  const auto& listed = core::commands::kUnavailableCommands;
  for (const auto& c : core::commands::command_table()) {
    std::string window = c.window == core::commands::WindowRule::PillOnly ? "main" : "dashboard";
    auto answer = call(std::string(c.name), window, valid_args(c.name));
    bool unavailable = !answer && answer.error() == core::commands::kNotAvailable;
    bool in_list = std::find(listed.begin(), listed.end(), c.name) != listed.end();
    EXPECT_EQ(unavailable, in_list) << c.name << ": " << (answer ? json::dump(*answer) : answer.error());
  }
}

TEST_F(Wiring, DeviceCheckAsksTheAudioNeighbour) {
  start();
  auto with_device = [](const char* device) {
    return Json{{"config", Json{{"language", "pt"}, {"hotkey", "Ctrl+Win"}, {"auto_paste", true},
                                {"auto_start", false}, {"input_device", device}, {"transcription_mode", "cloud"},
                                {"local_model", "base.en"}, {"openai_model", "m"}, {"detection_preset", "fast"},
                                {"trigger_mode", "ptt"}}}};
  };
  EXPECT_EQ(call("set_config", "dashboard", with_device(" USB Mic ")).error(), "Input device 'USB Mic' is not available");
  EXPECT_EQ(call("get_config", "main")->at("detection_preset"), "balanced") << "nothing was saved";
  ASSERT_EQ(call("set_config", "dashboard", with_device("Virtual Microphone")), Json(nullptr));
  EXPECT_EQ(call("get_config", "main")->at("input_device"), "Virtual Microphone");
  fakes_.audio->devices = tl::unexpected(std::string("device changed mid-enumeration"));
  EXPECT_EQ(call("set_config", "dashboard", with_device("USB Mic")), Json(nullptr)) << "an unreadable list lets it through";
  EXPECT_EQ(call("get_config", "main")->at("input_device"), "USB Mic");
}

TEST_F(Wiring, SetupOpensTheSignInGateFromTheStoredToken) {
  ASSERT_TRUE(store_->write(*account_token_entry(), " tok "));
  start();
  EXPECT_TRUE(app_->state<core::AuthGateState>()->authenticated.load());
  EXPECT_EQ(call("auth_get_token", "dashboard"), Json(" tok "));
  EXPECT_EQ(call("auth_get_token", "main").error(), "auth_get_token is dashboard-only");
}

}  // namespace
}  // namespace duz::settings::testing
