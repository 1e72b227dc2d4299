// The settings commands of the program, driven through its test bridge: the configuration
// file as the child reads and writes it, the set_config refusals on the invoke path, the device
// check, the token and key commands with their dashboard-only rule, and key availability
// without any key reaching the log.
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings_child.hpp"

namespace duz::testing {
namespace {

// The fourteen keys in the order the program writes them, without blanks, because the fresh-start
// test compares this text character by character with the dumped answer.
const std::string kDefaults =
    R"({"language":"pt","hotkey":"Ctrl+Win","auto_paste":true,"auto_start":false,"input_device":"default",)"
    R"("transcription_mode":"cloud","local_model":"base.en","openai_model":"gpt-4o-mini-transcribe",)"
    R"("detection_preset":"balanced","trigger_mode":"ptt","provider":"openai","warm_mic":false,"raw_capture":true,)"
    R"("update_channel":"stable"})";

// Parsed anew on each call, so a test may change its copy without touching the next one.
Json defaults() { return Json::parse(kDefaults); }

// Works on its own copy and returns it, so calls can be nested: with(with(defaults(), "hotkey",
// "AltRight"), "detection_preset", "noisy") differs from the defaults in two fields.
Json with(Json record, const char* key, Json value) {
  record[key] = std::move(value);
  return record;
}

// Folds both outcomes into one string for a single comparison; the "ok:" in front keeps an answer
// from passing for an error of the same text.
std::string text_of(const Answer& answer) { return answer ? "ok:" + answer->dump() : answer.error(); }

TEST(SettingsBridge, FreshStartAnswersTheFourteenDefaultsInOrder) {
  TempHome home;
  auto child = start_settings_child(home);
  ASSERT_TRUE(child);
  // Compared as text and not as Json, since the order of the keys is part of what is tested.
  EXPECT_EQ(text_of(child->invoke("get_config", "main")), "ok:" + kDefaults);
  EXPECT_EQ(text_of(child->invoke("get_config", "dashboard")), "ok:" + kDefaults);
  EXPECT_EQ(child->stop(), 0);
}

TEST(SettingsBridge, StoredFilesReadAsDefaultsOrNormalisedAndASaveKeepsForeignKeys) {
  // A 64-digit hexadecimal device name, which the normalised case expects to be read as "default".
  const std::string hex64(64, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    Json expected;
  };
  // In the normalised case " AltGr " becomes "AltRight", the map {"noisy":null} becomes the plain
  // "noisy", and the hexadecimal device and the "local" mode fall back to "default" and "cloud".
  // Fields the file leaves out take their defaults. Enumeration names are matched by case, so
  // "NOISY" reads as "balanced".
  const Case cases[] = {
      {"missing file", std::nullopt, defaults()},
      {"empty array", "[]", defaults()},
      {"not JSON", "{ this is not json", defaults()},
      {"normalised values",
       R"({"hotkey":" AltGr ","input_device":")" + hex64 +
           R"(","detection_preset":{"noisy":null},"transcription_mode":"local","telemetry-consent":true,"api_key":"sk-old"})",
       with(with(defaults(), "hotkey", "AltRight"), "detection_preset", "noisy")},
      {"enumeration in capitals", R"({"detection_preset":"NOISY","telemetry-consent":false})", defaults()},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path file = home.app_folder() / "config.json";
    // Laid out before the start, so the child finds the file when it first reads its settings.
    if (c.file) write_text(file, *c.file);
    auto child = start_settings_child(home);
    ASSERT_TRUE(child) << c.name;
    EXPECT_EQ(child->invoke("get_config", "dashboard"), c.expected) << c.name;

    // A save writes the 14 keys, drops "api_key" and leaves the consent as it was.
    ASSERT_EQ(child->invoke("set_config", "dashboard", Json{{"config", defaults()}}), Json(nullptr)) << c.name;
    // Parsing without exceptions turns a broken file into a discarded value, which the is_object
    // check reports under the case's name instead of a throw ending the test.
    auto saved = Json::parse(read_text(file), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << c.name;
    // Kept in a variable because items() refers to the object it walks; on a temporary, the loop
    // would outlive it.
    const Json record = defaults();
    for (const auto& [key, value] : record.items()) EXPECT_EQ(saved[key], value) << c.name << " " << key;
    EXPECT_FALSE(saved.contains("api_key")) << c.name;
    // The case without a file gives null, "not JSON" a discarded value and "[]" an array; none is
    // an object, so the consent is looked for only in files that could hold it.
    auto original = c.file ? Json::parse(*c.file, nullptr, false) : Json();
    bool had_consent = original.is_object() && original.contains("telemetry-consent");
    // The size catches what the key-by-key loop cannot: any further member taken over from the old
    // file.
    EXPECT_EQ(saved.size(), had_consent ? 15u : 14u) << c.name;
    if (had_consent) {
      EXPECT_EQ(saved["telemetry-consent"], original["telemetry-consent"]) << c.name;
    }
    EXPECT_EQ(child->stop(), 0);
  }
}

TEST(SettingsBridge, SetConfigRefusalsCarryTheArgumentPrefix) {
  TempHome home;
  auto child = start_settings_child(home);
  ASSERT_TRUE(child);
  // The record as a bare list of its values in field order, once too short (the first 9) and once
  // too long (all 14 and one more).
  Json nine = Json::array(), fifteen = Json::array();
  const Json record = defaults();
  for (const auto& [key, value] : record.items()) {
    if (nine.size() < 9) nine.push_back(value);
    fifteen.push_back(value);
  }
  fifteen.push_back(true);
  Json no_language = defaults();
  no_language.erase("language");
  const std::string prefix = "invalid args `config` for command `set_config`: ";
  struct Case {
    const char* name;
    Json args;
    std::string expected;
  };
  // The invoke path is stricter than the reading of the file: a wrong type or an unknown variant
  // refuses the whole call, where a stored "NOISY" quietly became the default. A map is a valid
  // spelling of an enumeration only with a single key, hence the case with two.
  const Case cases[] = {
      {"missing field", Json{{"config", no_language}}, prefix + "missing field `language`"},
      {"invalid type", Json{{"config", with(defaults(), "auto_paste", "true")}},
       prefix + "invalid type: string \"true\", expected a boolean"},
      {"unknown variant", Json{{"config", with(defaults(), "trigger_mode", "PTT")}},
       prefix + "unknown variant `PTT`, expected one of `ptt`, `vad`, `toggle`"},
      {"map with two keys", Json{{"config", with(defaults(), "provider", Json{{"groq", nullptr}, {"openai", nullptr}})}},
       prefix + "invalid value: map, expected map with a single key"},
      {"9 elements", Json{{"config", nine}}, prefix + "invalid length 9, expected struct AppConfig with 14 elements"},
      {"15 elements", Json{{"config", fifteen}}, prefix + "invalid length 15, expected fewer elements in array"},
      {"not a record", Json{{"config", "pt"}}, prefix + "invalid type: string \"pt\", expected struct AppConfig"},
      {"no config argument", Json::object(),
       "invalid args `config` for command `set_config`: command set_config missing required key config"},
  };
  // All cases go to one child, so each refusal must also leave it able to answer the next, and the
  // check for the missing file below covers them all.
  for (const auto& c : cases) EXPECT_EQ(text_of(child->invoke("set_config", "main", c.args)), c.expected) << c.name;
  EXPECT_FALSE(fs::exists(home.app_folder() / "config.json")) << "a refused argument writes nothing";
  EXPECT_EQ(child->stop(), 0);
}

TEST(SettingsBridge, DeviceCheckReadsTheScriptedDeviceList) {
  TempHome home;
  ChildOptions options;
  options.env["DUZIVUROVERI_TEST_CAPTURE_DEVICES"] = R"(["Virtual Microphone","USB Mic"])";
  auto child = start_settings_child(home, options);
  ASSERT_TRUE(child);
  const fs::path file = home.app_folder() / "config.json";
  // A device from the scripted list gives the test a good file and good running settings to hold
  // the refused save against.
  ASSERT_EQ(child->invoke("set_config", "dashboard", Json{{"config", with(defaults(), "input_device", "USB Mic")}}),
            Json(nullptr));
  const std::string before = read_text(file);
  // The message names 'Headset' without the blanks that were sent: the name is trimmed before it
  // is looked up.
  EXPECT_EQ(text_of(child->invoke("set_config", "dashboard",
                                  Json{{"config", with(defaults(), "input_device", " Headset ")}})),
            "Input device 'Headset' is not available");
  EXPECT_EQ(read_text(file), before) << "the refused save leaves the file as it was";
  // The running settings must keep the earlier device too, not just the file.
  EXPECT_EQ(child->invoke("get_config", "dashboard")->at("input_device"), "USB Mic");
  // Start at login follows the saved flag: the user's autostart entry starts this program.
  ASSERT_EQ(child->invoke("set_config", "dashboard",
                          Json{{"config", with(with(defaults(), "input_device", "Virtual Microphone"), "auto_start", true)}}),
            Json(nullptr));
  // Read without a wait, so the entry has to be on the disk by the time set_config answers.
  const std::string entry = read_text(home.path() / "autostart" / (std::string(DUZ_IDENTIFIER) + ".desktop"));
  EXPECT_NE(entry.find("Exec="), std::string::npos) << entry;
  EXPECT_NE(entry.find("duzivuroveri"), std::string::npos) << entry;
  EXPECT_EQ(child->stop(), 0);

  // A list that cannot be read lets a new device through.
  TempHome other;
  // A JSON string in place of the array scripts a failed enumeration.
  options.env["DUZIVUROVERI_TEST_CAPTURE_DEVICES"] = R"("device changed mid-enumeration")";
  // Started on a home of its own, where "Headset" was never saved, so it passes as a new device
  // and not as the one already configured.
  child = start_settings_child(other, options);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->invoke("set_config", "dashboard", Json{{"config", with(defaults(), "input_device", "Headset")}}),
            Json(nullptr));
  EXPECT_EQ(child->stop(), 0);
}

TEST(SettingsBridge, TokenAndKeyCommandsAnswerOnlyTheDashboard) {
  TempHome home;
  auto child = start_settings_child(home);
  ASSERT_TRUE(child);
  struct Call {
    const char* command;
    Json args;
  };
  // Each call carries every argument its command needs. As arguments are checked before the
  // window, a missing one would bring the argument error instead of the refusal under test.
  const Call calls[] = {
      {"auth_get_token", Json::object()},
      {"auth_set_token", Json{{"token", "tok"}}},
      {"auth_clear_token", Json::object()},
      {"provider_key_set", Json{{"provider", "openai"}, {"key", "sk-refused"}}},
      {"provider_key_has", Json{{"provider", "openai"}}},
      {"provider_key_clear", Json{{"provider", "openai"}}},
  };
  for (const char* window : {"main", "harness"}) {
    for (const auto& c : calls) {
      EXPECT_EQ(text_of(child->invoke(c.command, window, c.args)), std::string(c.command) + " is dashboard-only")
          << c.command << " from " << window;
    }
  }
  // Arguments are taken before the window is looked at.
  EXPECT_EQ(text_of(child->invoke("provider_key_has", "main")),
            "invalid args `provider` for command `provider_key_has`: command provider_key_has missing required key "
            "provider");
  // Nothing refused reached the store.
  EXPECT_EQ(child->invoke("auth_get_token", "dashboard"), Json(nullptr));
  // The refused provider_key_set calls named this same provider, so a key that slipped through
  // would turn this to true.
  EXPECT_EQ(child->invoke("provider_key_has", "dashboard", Json{{"provider", "openai"}}), Json(false));
  EXPECT_EQ(child->stop(), 0);
}

// Runs the child in `dir` (the ".env" lookup starts at the working folder).
class ScopedWorkingDir {
 public:
  // The old folder is saved before the change. A child started while this object lives inherits
  // the new folder as its own.
  explicit ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  // Goes back on every way out of the scope, so later tests do not run in a folder that its
  // TempHome removes.
  ~ScopedWorkingDir() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(SettingsBridge, KeysAndTokensRoundTripAndNeverReachTheLog) {
  // Four different values, one for each way a secret gets in, so that a hit in the log tells which
  // way leaked it.
  const std::string stored_key = "sk-store-1111", token = " tok-3333 ", env_key = "sk-env-5555",
                    dotenv_key = "sk-dotenv-4444";
  ChildOptions options;
  // The search for secrets is worth most with the log at its most talkative.
  options.env["DUZIVUROVERI_LOG"] = "trace";
  options.env["OPENAI_API_KEY"] = "  ";  // blank: no key in the environment
  // Gathers the log of all three children; it is searched once, at the end.
  std::string logs;

  TempHome home;
  auto child = start_settings_child(home, options);
  ASSERT_TRUE(child);
  const std::string d = "dashboard";
  // Blanks and a line break around a key, as pasting brings them, do not make it invalid.
  EXPECT_EQ(child->invoke("provider_key_set", d, Json{{"provider", "openai"}, {"key", " " + stored_key + " \n"}}),
            Json(nullptr));
  EXPECT_EQ(child->invoke("provider_key_has", d, Json{{"provider", "openai"}}), Json(true));
  EXPECT_EQ(child->invoke("provider_key_has", d, Json{{"provider", "groq"}}), Json(false));
  EXPECT_EQ(child->invoke("has_api_key", "main"), Json(false)) << "a stored key is not the environment's";
  // Provider names are matched by case: "openai" is known, "OpenAI" is not.
  EXPECT_EQ(text_of(child->invoke("provider_key_set", d, Json{{"provider", "OpenAI"}, {"key", ""}})),
            "Unknown provider: OpenAI");
  // The escape ends before the "x", which is no hexadecimal digit, so a control character sits
  // between "sk" and "x". Unlike blanks at the ends, it refuses the key.
  EXPECT_EQ(text_of(child->invoke("provider_key_set", d, Json{{"provider", "groq"}, {"key", "sk\x01x"}})),
            "Invalid API key.");
  // Only a token of nothing but blanks is refused; the next one has blanks at both ends and must
  // come back with them.
  EXPECT_EQ(text_of(child->invoke("auth_set_token", d, Json{{"token", "   "}})), "Invalid auth token.");
  EXPECT_EQ(child->invoke("auth_set_token", d, Json{{"token", token}}), Json(nullptr));
  EXPECT_EQ(child->invoke("auth_get_token", d), Json(token)) << "kept exactly as given";
  EXPECT_EQ(child->invoke("auth_clear_token", d), Json(nullptr));
  EXPECT_EQ(child->invoke("auth_get_token", d), Json(nullptr));
  EXPECT_EQ(child->invoke("provider_key_clear", d, Json{{"provider", "openai"}}), Json(nullptr));
  EXPECT_EQ(child->invoke("provider_key_has", d, Json{{"provider", "openai"}}), Json(false));
  // Makes sure there is a config.json to search: without it read_text would return "<missing>" and
  // the two searches below would pass for nothing.
  ASSERT_EQ(child->invoke("set_config", d, Json{{"config", defaults()}}), Json(nullptr));
  EXPECT_EQ(child->stop(), 0);
  // Taken after the stop, so lines logged while the child shuts down are included.
  logs += child->stderr_text();
  const std::string file = read_text(home.app_folder() / "config.json");
  EXPECT_EQ(file.find(stored_key), std::string::npos);
  EXPECT_EQ(file.find("tok-3333"), std::string::npos);

  // An OpenAI key in the environment, then one in a ".env" file of the working folder.
  options.env["OPENAI_API_KEY"] = " " + env_key + " ";
  TempHome env_home;
  child = start_settings_child(env_home, options);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->invoke("has_api_key", "main"), Json(true));
  EXPECT_EQ(child->stop(), 0);
  logs += child->stderr_text();

  // Takes env_key away again, so that the ".env" file is what has to answer has_api_key.
  options.env["OPENAI_API_KEY"] = "";
  TempHome dotenv_home;
  // One line with all the spellings the reader has to accept: a comment before it, "export",
  // blanks around the equals sign and quotes around the value.
  write_text(dotenv_home.path() / "work" / ".env", "# keys\nexport OPENAI_API_KEY = \"" + dotenv_key + "\"\n");
  {
    // Needed only while the child starts; it keeps the folder it inherited after the test itself
    // has gone back.
    ScopedWorkingDir cwd(dotenv_home.path() / "work");
    child = start_settings_child(dotenv_home, options);
  }
  ASSERT_TRUE(child);
  EXPECT_EQ(child->invoke("has_api_key", "dashboard"), Json(true));
  EXPECT_EQ(child->stop(), 0);
  logs += child->stderr_text();

  // With an empty log the searches below would find nothing and prove nothing.
  ASSERT_NE(logs.find("DuzivurOveri"), std::string::npos) << "the children logged";
  // The token is searched for without its blanks, so a trimmed copy in the log is found as well.
  for (const std::string& secret : {stored_key, std::string("tok-3333"), env_key, dotenv_key}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " reached the log";
  }
}

// Run by its own ctest entry under a private D-Bus session with an unlocked keyring: the
// program's own credential store, with no test choice, is the desktop's Secret Service.
TEST(SecretServiceBridge, TokenRoundTripsUnchangedThroughTheDesktopStore) {
  TempHome home;
  ChildOptions options;
  // Has to be set here: start_settings_child puts in "memory" only when the variable is not there
  // yet.
  options.env["DUZIVUROVERI_TEST_KEYRING"] = "";  // the release build's store
  auto child = start_settings_child(home, options);
  ASSERT_TRUE(child);
  const std::string d = "dashboard";
  // Expects a keyring without a token, which is why the test clears its own at the end.
  EXPECT_EQ(child->invoke("auth_get_token", d), Json(nullptr));
  ASSERT_EQ(child->invoke("auth_set_token", d, Json{{"token", " tok "}}), Json(nullptr));
  EXPECT_EQ(child->invoke("auth_get_token", d), Json(" tok "));
  EXPECT_EQ(child->stop(), 0);

  // A later start finds it and clears it.
  child = start_settings_child(home, options);
  ASSERT_TRUE(child);
  // A new process with the same options: the first child is gone, so the token can only come from
  // the store outside it.
  EXPECT_EQ(child->invoke("auth_get_token", d), Json(" tok "));
  EXPECT_EQ(child->invoke("auth_clear_token", d), Json(nullptr));
  EXPECT_EQ(child->invoke("auth_get_token", d), Json(nullptr));
  EXPECT_EQ(child->stop(), 0);
}

}  // namespace
}  // namespace duz::testing
