/*
 * Covers loading, saving and reloading the configuration against a real file, with the device list
 * and the start-at-login registration supplied by the fixture. A test usually writes the file,
 * drops the in-memory store, runs a load or save, and compares the answer, the file and the
 * store's memory. The order matters because the first load caches the file: a later write to it
 * stays unseen until a reload or a reset. The tables reuse one fixture for many rows, so their
 * loops reset the stores and whatever fakes the row depends on.
 */
#include "settings/config.hpp"

#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace duz::settings::testing {
namespace {

using json::Json;

// Compared as text in the fresh-start test, so the order of the members counts as well as their
// values. The damaged-file test parses it instead and compares member by member, where order plays
// no part.
constexpr const char* kDefaultsJson =
    R"({"language":"pt","hotkey":"Ctrl+Win","auto_paste":true,"auto_start":false,"input_device":"default",)"
    R"("transcription_mode":"cloud","local_model":"base.en","openai_model":"gpt-4o-mini-transcribe",)"
    R"("detection_preset":"balanced","trigger_mode":"ptt","provider":"openai","warm_mic":false,)"
    R"("raw_capture":true,"update_channel":"stable"})";

TEST_F(ConfigTest, FreshStartAnswersTheFourteenDefaultsInOrder) {
  auto answer = get_config_command(context_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::dump(*answer), kDefaultsJson);
  EXPECT_FALSE(std::filesystem::exists(config_file()));  // reading creates nothing
}

TEST_F(ConfigTest, UnusableFilesReadAsDefaults) {
  // Three kinds of unusable content: valid JSON that is not an object, text that does not parse
  // (empty or cut off), and a string holding the byte 0xff, which is never valid UTF-8. The load
  // succeeds with defaults for each, rather than returning an error.
  const char* contents[] = {"[]", "garbage", "", "{\"language\": \"en\"", "\"text\"", "42", "{\"a\":\"\xff\"}"};
  for (const char* text : contents) {
    reset_stores_for_tests();
    write_config(text);
    auto config = load_config(context_);
    ASSERT_TRUE(config) << text;
    EXPECT_EQ(*config, default_config()) << text;
  }
  // A folder where the file should be reads as empty too.
  reset_stores_for_tests();
  std::filesystem::remove(config_file());
  std::filesystem::create_directories(config_file());
  EXPECT_EQ(load_config(context_).value(), default_config());
}

// One stored member → what get_config answers for that key.
TEST_F(ConfigTest, StoredValuesNormaliseOrFallBackToTheirDefault) {
  const std::string hex64(64, 'a');
  const std::string hex63 = std::string(63, 'F');
  struct Case {
    std::string stored;  // the file's JSON object
    const char* key;
    Json expected;
  };
  // Values are checked one by one, and a bad one costs just its own key. Hotkeys are trimmed
  // before the alias lookup, which respects letter case: " AltGr " becomes "AltRight" but "altgr"
  // stays. A device of 64 hex digits reads as default, while 63 digits, or 63 and a "g", pass as a
  // name. An enum may also be stored as an object with one known name mapped to null; a number as
  // the value or a second member sends it back to the default. Language is kept untrimmed, even
  // when empty.
  const Case cases[] = {
      {R"({"hotkey":" AltGr "})", "hotkey", "AltRight"},
      {R"({"hotkey":"AltGraph"})", "hotkey", "AltRight"},
      {R"({"hotkey":""})", "hotkey", "Ctrl+Win"},
      {R"({"hotkey":"   "})", "hotkey", "Ctrl+Win"},
      {R"({"hotkey":5})", "hotkey", "Ctrl+Win"},
      {R"({"hotkey":"CommandOrControl+Shift+Space"})", "hotkey", "Ctrl+Win"},
      {R"({"hotkey":"Control+Meta"})", "hotkey", "Ctrl+Win"},
      {R"({"hotkey":"altgr"})", "hotkey", "altgr"},
      {R"({"hotkey":" Ctrl+Shift+K "})", "hotkey", "Ctrl+Shift+K"},
      {R"({"input_device":"communications"})", "input_device", "default"},
      {R"({"input_device":"Communications"})", "input_device", "Communications"},
      {R"({"input_device":")" + hex64 + R"("})", "input_device", "default"},
      {R"({"input_device":")" + hex63 + R"("})", "input_device", hex63},
      {R"({"input_device":")" + std::string(63, 'a') + R"(g"})", "input_device", std::string(63, 'a') + "g"},
      {R"({"input_device":"  Mic A  "})", "input_device", "Mic A"},
      {R"({"input_device":""})", "input_device", "default"},
      {R"({"input_device":null})", "input_device", "default"},
      {R"({"detection_preset":{"noisy":null}})", "detection_preset", "noisy"},
      {R"({"detection_preset":{"noisy":1}})", "detection_preset", "balanced"},
      {R"({"detection_preset":"NOISY"})", "detection_preset", "balanced"},
      {R"({"detection_preset":["noisy"]})", "detection_preset", "balanced"},
      {R"({"detection_preset":{}})", "detection_preset", "balanced"},
      {R"({"detection_preset":{"noisy":null,"fast":null}})", "detection_preset", "balanced"},
      {R"({"detection_preset":"accurate"})", "detection_preset", "accurate"},
      {R"({"trigger_mode":"toggle"})", "trigger_mode", "toggle"},
      {R"({"trigger_mode":"Vad"})", "trigger_mode", "ptt"},
      {R"({"provider":"groq"})", "provider", "groq"},
      {R"({"provider":{"together":null}})", "provider", "together"},
      {R"({"update_channel":"nightly"})", "update_channel", "nightly"},
      {R"({"update_channel":"beta"})", "update_channel", "stable"},
      {R"({"transcription_mode":"local"})", "transcription_mode", "cloud"},
      {R"({"auto_paste":"false"})", "auto_paste", true},
      {R"({"auto_paste":false})", "auto_paste", false},
      {R"({"auto_start":"true"})", "auto_start", false},
      {R"({"raw_capture":null})", "raw_capture", true},
      {R"({"warm_mic":1})", "warm_mic", false},
      {R"({"warm_mic":true})", "warm_mic", true},
      {R"({"language":""})", "language", ""},
      {R"({"language":" en "})", "language", " en "},
      {R"({"local_model":7})", "local_model", "base.en"},
      {R"({"openai_model":"whisper-1"})", "openai_model", "whisper-1"},
  };
  for (const auto& c : cases) {
    reset_stores_for_tests();
    write_config(c.stored);
    auto answer = get_config_command(context_);
    ASSERT_TRUE(answer) << c.stored;
    EXPECT_EQ((*answer)[c.key], c.expected) << c.stored;
  }
}

TEST_F(ConfigTest, StoreIsReadOnceAndSharedUntilReloaded) {
  write_config(R"({"language":"en"})");
  EXPECT_EQ(load_config(context_)->language, "en");
  write_config(R"({"language":"fr"})");
  EXPECT_EQ(load_config(context_)->language, "en");  // the in-memory store stands
  // Reloading acts on the same shared store that load_config reads, which is why the next load
  // sees "fr" without a reset.
  ASSERT_TRUE(open_config_store().value()->reload());
  EXPECT_EQ(load_config(context_)->language, "fr");
}

// Reload is stricter than the first opening. A text that does not parse, is empty or is not an
// object gives an error and leaves the values in memory, so a reader who catches a writer halfway
// does not fall back to defaults. A first opening has no earlier values to keep and accepts such a
// file as empty.
TEST_F(ConfigTest, AReloadOfAHalfWrittenOrMissingFileFailsAndKeepsMemory) {
  write_config(R"({"language":"fr","auto_start":true})");
  ASSERT_TRUE(open_config_store().value()->reload());
  for (const char* damaged : {R"({"language":"en","auto_st)", "", "[1,2]", "{\"language\":"}) {
    write_config(damaged);
    auto reloaded = open_config_store().value()->reload();
    EXPECT_FALSE(reloaded) << damaged;
    EXPECT_EQ(load_config(context_)->language, "fr") << damaged;
    EXPECT_TRUE(load_config(context_)->auto_start) << damaged;
  }
  auto file = open_config_store().value()->file();
  std::filesystem::remove(file);
  auto missing = open_config_store().value()->reload();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), file.string() + ": No such file or directory");
  EXPECT_EQ(load_config(context_)->language, "fr");
  // The first reading stays lenient: a damaged file opens as all defaults.
  write_config(R"({"language":)");
  // Dropping the store forgets "fr", so the next load is a first opening again and the cut-off
  // file answers the default "pt".
  reset_stores_for_tests();
  EXPECT_EQ(load_config(context_)->language, "pt");
}

TEST_F(ConfigTest, SaveWritesTheKeysKeepsOthersAndDropsApiKey) {
  write_config(R"({"telemetry-consent":true,"api_key":"sk-old","window-state":{"x":1}})");
  AppConfig config;
  config.language = "en";
  config.hotkey = " AltGr ";
  config.transcription_mode = TranscriptionMode::Local;
  // A save merges into what the store already holds: the configuration keys are overwritten,
  // members it does not know are carried over, and api_key is removed. The hotkey is normalised on
  // the way out, while the transcription mode is written as given and turned into cloud on
  // reading.
  ASSERT_TRUE(save_config(context_, config));
  Json file = file_json();
  EXPECT_FALSE(file.contains("api_key"));
  EXPECT_EQ(file["telemetry-consent"], true);
  EXPECT_EQ(file["window-state"], Json::parse(R"({"x":1})"));
  for (auto key : kConfigKeys) EXPECT_TRUE(file.contains(key)) << key;
  // The 14 configuration keys plus telemetry-consent and window-state; api_key would have made 17.
  EXPECT_EQ(file.size(), 16u);
  EXPECT_EQ(file["hotkey"], "AltRight");
  EXPECT_EQ(file["transcription_mode"], "local");  // written as given, read back as cloud
  EXPECT_EQ(get_config_command(context_).value()["transcription_mode"], "cloud");
}

TEST_F(ConfigTest, SaveAfterADamagedFileWritesKeysSetSinceStart) {
  write_config("not json at all");
  ASSERT_EQ(load_config(context_).value(), default_config());
  // The store opened on the damaged text with no members of its own, so this key lives in memory
  // until the save below writes it beside the 14 configuration keys, 15 in total.
  open_config_store().value()->set("telemetry-consent", false);
  ASSERT_TRUE(save_config(context_, default_config()));
  Json file = file_json();
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file.size(), 15u);
  EXPECT_EQ(file["telemetry-consent"], false);
  // Same values, different layout rules are ours: compare as records.
  Json expected = Json::parse(kDefaultsJson);
  for (auto key : kConfigKeys) EXPECT_EQ(file[std::string(key)], expected[std::string(key)]) << key;
}

// A device is checked when its normalised name differs from the normalised stored one and is not
// the default. Storing " Mic A " and saving "Mic A" therefore asks for no device list, and
// "communications" counts as the default. The comparison with the list respects letter case, so
// "mic a" is refused beside "Mic A". If listing the devices fails, the save goes through, since an
// unreadable list does not show that the device is missing.
TEST_F(ConfigTest, DeviceCheckRefusesOnlyANewDeviceMissingFromTheList) {
  struct Case {
    const char* stored_device;  // nullptr: no file
    const char* new_device;
    std::vector<std::string> devices;
    std::optional<std::string> enumeration_error;
    std::optional<std::string> refused;  // the device named in the refusal
    int enumerations;
  };
  const Case cases[] = {
      {"Mic A", "Mic B", {"Mic A"}, std::nullopt, "Mic B", 1},
      {"Mic A", "  Mic B  ", {"Mic A"}, std::nullopt, "Mic B", 1},
      {nullptr, "Mic B", {}, std::nullopt, "Mic B", 1},
      {"Mic A", "mic a", {"Mic A"}, std::nullopt, "mic a", 1},
      {"Mic A", "Mic A", {}, std::nullopt, std::nullopt, 0},     // already stored: no check
      {" Mic A ", "Mic A", {}, std::nullopt, std::nullopt, 0},   // stored form is normalised first
      {"Mic A", "Mic B", {"Mic A", "Mic B"}, std::nullopt, std::nullopt, 1},
      {"Mic A", "Mic B", {}, "Connection refused", std::nullopt, 1},
      {"Mic A", "default", {}, std::nullopt, std::nullopt, 0},
      {"Mic A", "communications", {}, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    reset_stores_for_tests();
    // With no file and no cached store, the row that has a null stored device starts from the
    // defaults, so "Mic B" counts as new there.
    std::filesystem::remove(config_file());
    std::string before = "<missing>";
    if (c.stored_device) {
      write_config(std::string(R"({"input_device":")") + c.stored_device + R"(","language":"de"})");
      before = read_file(config_file());
    }
    devices_ = c.devices;
    device_error_ = c.enumeration_error;
    enumerations_ = 0;
    AppConfig config;
    config.input_device = c.new_device;
    auto saved = save_config(context_, config);
    EXPECT_EQ(enumerations_, c.enumerations) << c.new_device;
    if (c.refused) {
      ASSERT_FALSE(saved) << c.new_device;
      EXPECT_EQ(saved.error().kind, ConfigSaveError::Kind::DeviceUnavailable);
      EXPECT_EQ(saved.error().display(), "Input device '" + *c.refused + "' is not available");
      EXPECT_EQ(read_file(config_file()), before) << "a refused save leaves the file alone";
      // After a refusal the memory must match the file too: it still answers the stored "de", or
      // the default "pt" where no file existed.
      EXPECT_EQ(load_config(context_)->language, c.stored_device ? "de" : "pt");
    } else {
      // GoogleTest evaluates the streamed part when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(saved) << c.new_device << ": " << saved.error().display();
    }
  }
}

TEST_F(ConfigTest, SetConfigWithAMissingDeviceLeavesTheFileUnchanged) {
  write_config(R"({"input_device":"Mic A","hotkey":"Ctrl+Win"})");
  const std::string before = read_file(config_file());
  devices_ = {"Mic A"};
  Json arg = config_to_json(default_config());
  arg["input_device"] = "X";
  // A second, valid change travels with the refused device, which shows that a refusal drops the
  // whole record and not just the device.
  arg["hotkey"] = "AltGr";
  auto answer = set_config_command(context_, arg);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Input device 'X' is not available");
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(ConfigTest, StartAtLoginFollowsTheSavedFlag) {
  AppConfig on;
  on.auto_start = true;
  ASSERT_TRUE(save_config(context_, on));
  EXPECT_TRUE(autostart_->registered);
  EXPECT_EQ(autostart_->enables, 1);
  // The same record is saved twice. The sync asks whether the program is registered before acting,
  // so the count of enables stays at 1.
  ASSERT_TRUE(save_config(context_, on));
  EXPECT_EQ(autostart_->enables, 1) << "already registered: not enabled again";
  ASSERT_TRUE(save_config(context_, default_config()));
  EXPECT_FALSE(autostart_->registered);
  EXPECT_EQ(autostart_->disables, 1);
}

// The settings and the registration can fail apart. When the registration step fails, the save
// returns that error, yet the other settings are already in the file and auto_start keeps its
// earlier value. For example, stored false, wanted true and a failing enable leaves false in the
// file, so it does not promise a start at login that was never set up. The store in memory agrees
// with the file.
TEST_F(ConfigTest, FailedRegistrationIsNotClaimedByTheFile) {
  struct Case {
    bool registered_before;
    bool stored_before;
    bool wanted;
    const char* failing;  // "enable", "disable" or "query"
    bool file_claims;     // what "auto_start" holds afterwards
  };
  const Case cases[] = {
      {false, false, true, "enable", false},
      {true, true, false, "disable", true},
      {false, false, true, "query", false},
      {true, true, false, "query", true},
  };
  for (const auto& c : cases) {
    reset_stores_for_tests();
    write_config(std::string(R"({"auto_start":)") + (c.stored_before ? "true" : "false") + "}");
    // A new fake for each row, because an error text set for the row before would otherwise still
    // be in force. The context must be pointed at it as well, since it holds its own pointer.
    autostart_ = std::make_shared<FakeAutostart>();
    context_.autostart = autostart_;
    autostart_->registered = c.registered_before;
    const std::string reason = std::string("could not ") + c.failing;
    if (std::string(c.failing) == "enable") autostart_->enable_error = reason;
    if (std::string(c.failing) == "disable") autostart_->disable_error = reason;
    if (std::string(c.failing) == "query") autostart_->query_error = reason;
    AppConfig config;
    config.auto_start = c.wanted;
    config.language = "es";
    auto saved = save_config(context_, config);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ConfigSaveError::Kind::Other);
    EXPECT_EQ(saved.error().display(), reason);
    Json file = file_json();
    EXPECT_EQ(file["language"], "es") << "the other settings are saved";
    EXPECT_EQ(file["auto_start"], c.file_claims) << c.failing;
    EXPECT_EQ(load_config(context_)->auto_start, c.file_claims);
  }
}

TEST_F(ConfigTest, UnwritableFolderAnswersTheStoreText) {
  // The application folder's place is taken by a file: the save cannot create it.
  write_file(home_.path() / DUZ_IDENTIFIER, "in the way");
  auto saved = save_config(context_, default_config());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ConfigSaveError::Kind::Other);
  EXPECT_NE(saved.error().display().find("could not"), std::string::npos) << saved.error().display();
  // The save stops at the file error, before the registration is enabled or disabled.
  EXPECT_EQ(autostart_->enables + autostart_->disables, 0);
}

TEST_F(ConfigTest, StoreThatCannotOpenFailsLoadAndSave) {
  // Replacing the opener makes the failure happen before any file is touched; load, get and save
  // pass its text on unchanged.
  context_.open_store = []() -> tl::expected<std::shared_ptr<KeyValueStore>, std::string> {
    return tl::unexpected(std::string("no application folder"));
  };
  EXPECT_EQ(load_config(context_).error(), "no application folder");
  EXPECT_EQ(get_config_command(context_).error(), "no application folder");
  EXPECT_EQ(save_config(context_, default_config()).error().display(), "no application folder");
}

TEST(ConfigEnums, WireAndDebugNames) {
  EXPECT_EQ(wire_name(DetectionPreset::Noisy), "noisy");
  EXPECT_EQ(debug_name(DetectionPreset::Noisy), "Noisy");
  EXPECT_EQ(wire_name(TriggerMode::Toggle), "toggle");
  EXPECT_EQ(debug_name(Provider::Openai), "Openai");
  EXPECT_EQ(static_cast<int>(Provider::Together), 2);
  EXPECT_EQ(from_wire_name<UpdateChannel>("nightly"), UpdateChannel::Nightly);
  // Wire names match by exact letter case; an unknown name gives an empty optional and leaves the
  // choice of a default to the caller.
  EXPECT_EQ(from_wire_name<UpdateChannel>("Nightly"), std::nullopt);
  EXPECT_EQ(from_wire_name<TranscriptionMode>("local"), TranscriptionMode::Local);
}

}  // namespace
}  // namespace duz::settings::testing
