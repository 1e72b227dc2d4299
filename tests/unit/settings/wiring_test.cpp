// The settings as the program wires them into the core: the program's command bodies on a
// headless application whose other neighbours are the core's fakes, with an in-memory
// credential store and a temporary configuration home.
#include <gtest/gtest.h>


#include "core/dashboard.hpp"
#include "core/setup.hpp"
#include "core/shared_records.hpp"
#include "fake_neighbours.hpp"
#include "invoke_for_tests.hpp"
#include "framework/headless/headless_app.hpp"
#include "settings/credentials.hpp"
#include "settings_fixture.hpp"
#include "wiring/wiring.hpp"

namespace duz::settings::testing {
namespace {

using json::Json;
using Answer = tl::expected<Json, std::string>;

// Builds the application the way the program does, with fakes around the real settings. SetUp
// clears state that lives outside the fixture; start() is a separate step so that a test can fill
// store_ before setup runs.
class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stores_for_tests();
    // The factory reaches store_ through the fixture, so TearDown has to take it away before the
    // fixture is destroyed.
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
    // Saved first because the next line replaces the whole set of neighbours with fakes; the real
    // settings are then put back.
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

  // Runs a command as if the named window had sent it, and waits for its answer. The window
  // matters because some commands accept only one of them.
  Answer call(const std::string& name, const std::string& window, Json args = Json::object()) {
    return core::fakes::invoke_and_wait(*app_, name, window, std::move(args));
  }

  TempFolder home_;
  // Members are built in the order they are declared, so home_ must come before the variables that
  // use its path. Destruction runs the other way round: the variables are restored before the
  // folder is deleted.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().c_str()};
  // Local models land in the temporary home and are fetched from a port that refuses at once.
  std::string data_home_ = (home_.path() / "data").string();
  ScopedEnv xdg_data_{"XDG_DATA_HOME", data_home_.c_str()};
  ScopedEnv model_base_{"DUZIVUROVERI_TEST_MODEL_BASE_URL", "http://127.0.0.1:1/"};
  std::shared_ptr<InMemoryCredentialStore> store_ = std::make_shared<InMemoryCredentialStore>();
  core::fakes::FakeNeighbours fakes_;
  std::shared_ptr<framework::headless::HeadlessApp> app_;
};

using core::fakes::valid_args;

TEST_F(Wiring, EveryCommandHasItsBodyInTheProgram) {
  start();
  for (const auto& c : core::commands::command_table()) {
    // Each command is sent from a window its rule admits, since a refusal for the wrong window
    // would say nothing about whether a body exists.
    std::string window = c.window == core::commands::WindowRule::PillOnly ? "main" : "dashboard";
    auto answer = call(std::string(c.name), window, valid_args(c.name));
    // Only the "no body" error fails the test. Other errors are accepted, because a command that
    // answers with one has still reached its body.
    EXPECT_FALSE(!answer && answer.error() == core::commands::kNoBody)
        << c.name << ": " << (answer ? json::dump(*answer) : answer.error());
  }
}

TEST_F(Wiring, DeviceCheckAsksTheAudioNeighbour) {
  start();
  auto with_device = [](const char* device) {
    // Holds just the ten required members. The preset "fast" differs from what get_config answers
    // when nothing is saved, so the checks below can tell whether a save took place.
    return Json{{"config", Json{{"language", "pt"}, {"hotkey", "Ctrl+Win"}, {"auto_paste", true},
                                {"auto_start", false}, {"input_device", device}, {"transcription_mode", "cloud"},
                                {"local_model", "base.en"}, {"openai_model", "m"}, {"detection_preset", "fast"},
                                {"trigger_mode", "ptt"}}}};
  };
  // The name is trimmed before it is looked up, so the message shows it without the surrounding
  // spaces.
  EXPECT_EQ(call("set_config", "dashboard", with_device(" USB Mic ")).error(), "Input device 'USB Mic' is not available");
  EXPECT_EQ(call("get_config", "main")->at("detection_preset"), "balanced") << "nothing was saved";
  ASSERT_EQ(call("set_config", "dashboard", with_device("Virtual Microphone")), Json(nullptr));
  EXPECT_EQ(call("get_config", "main")->at("input_device"), "Virtual Microphone");
  // From here on the device list cannot be read, and the name refused above is accepted and saved.
  fakes_.audio->devices = tl::unexpected(std::string("device changed mid-enumeration"));
  EXPECT_EQ(call("set_config", "dashboard", with_device("USB Mic")), Json(nullptr)) << "an unreadable list lets it through";
  EXPECT_EQ(call("get_config", "main")->at("input_device"), "USB Mic");
}

TEST_F(Wiring, SetupOpensTheSignInGateFromTheStoredToken) {
  // Written before start(), because setup looks for the token to decide whether the gate opens.
  ASSERT_TRUE(store_->write(*account_token_entry(), " tok "));
  start();
  EXPECT_TRUE(app_->state<core::AuthGateState>()->authenticated.load());
  // The token comes back with its spaces, unlike provider keys, which are trimmed when resolved.
  EXPECT_EQ(call("auth_get_token", "dashboard"), Json(" tok "));
  // The same command from the other window is refused even though a token is stored.
  EXPECT_EQ(call("auth_get_token", "main").error(), "auth_get_token is dashboard-only");
}

}  // namespace
}  // namespace duz::settings::testing
