/*
 * Pins how set_config_command reads its argument: which JSON it refuses and with what exact text,
 * and which forms it accepts and what then lands in config.json. The cases start from the default
 * configuration as JSON and use small helpers to drop a member, replace one, or lay the values out
 * by position. Refusals share one prefix and must leave no file behind. Accepted arguments are
 * checked in the saved file, and at the end through get_config_command, whose answer can differ
 * from the file.
 */
#include <gtest/gtest.h>

#include "settings/config.hpp"
#include "settings_fixture.hpp"

namespace duz::settings::testing {
namespace {

using json::Json;

Json full_record() { return config_to_json(default_config()); }

// Works on its own copy of the record, so calls can be nested with the other helper to combine
// several changes.
Json without(Json record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) record.erase(key);
  return record;
}

// Assigning through the index adds the member if it is not there, which the row with an extra
// member relies on.
Json with(Json record, const char* key, Json value) {
  record[key] = std::move(value);
  return record;
}

// Lists the default values without their names, in the record's own order, then cuts or pads the
// list to the wanted length. For 15 it keeps the 14 values and appends one true; for 9 it drops
// the last five.
Json positional(std::size_t count) {
  Json all = full_record();
  Json array = Json::array();
  for (auto it = all.begin(); it != all.end(); ++it) array.push_back(it.value());
  while (array.size() > count) array.erase(array.size() - 1);
  while (array.size() < count) array.push_back(true);
  return array;
}

TEST_F(ConfigTest, SetConfigRefusalReasons) {
  const std::string prefix = "invalid args `config` for command `set_config`: ";
  // Members are taken in the byte order of their names, so the first failing one is
  // "auto_paste" even when "language" was written before it.
  Json both_wrong = Json::object();
  both_wrong["language"] = 2;
  const Json record = full_record();
  // Copies the other members but skips "language", so that the wrong value written first is not
  // replaced by the valid default.
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() != "language") both_wrong[it.key()] = it.value();
  }
  // The two wrong values give different texts, "expected a string" for the language and "expected
  // a boolean" here, so the reason shows which member was read first.
  both_wrong["auto_paste"] = 1;

  struct Case {
    const char* name;
    Json argument;
    std::string reason;
  };
  // Members that are present are checked before absent ones are looked for, so a number in
  // "hotkey" is reported although "language" is missing too. An enumeration may be text or a map
  // with a single known name whose value is null; a map that breaks this gets its own text. Two
  // allowed names are joined by "or", longer lists start with "one of". Arrays need at least ten
  // elements and at most 14.
  const Case cases[] = {
      {"missing language", without(full_record(), {"language"}), "missing field `language`"},
      {"missing hotkey and local_model", without(full_record(), {"local_model", "hotkey"}), "missing field `hotkey`"},
      {"missing trigger_mode", without(full_record(), {"trigger_mode"}), "missing field `trigger_mode`"},
      {"type error before missing field", with(without(full_record(), {"language"}), "hotkey", 5),
       "invalid type: integer `5`, expected a string"},
      {"byte order", both_wrong, "invalid type: integer `1`, expected a boolean"},
      {"boolean as text", with(full_record(), "auto_paste", "true"),
       "invalid type: string \"true\", expected a boolean"},
      {"optional boolean as null", with(full_record(), "warm_mic", nullptr), "invalid type: null, expected a boolean"},
      {"text as number", with(full_record(), "language", 5), "invalid type: integer `5`, expected a string"},
      {"text as fraction", with(full_record(), "openai_model", 1.5),
       "invalid type: floating point `1.5`, expected a string"},
      {"trigger in capitals", with(full_record(), "trigger_mode", "PTT"),
       "unknown variant `PTT`, expected one of `ptt`, `vad`, `toggle`"},
      {"two-name enumeration", with(full_record(), "transcription_mode", "remote"),
       "unknown variant `remote`, expected `local` or `cloud`"},
      {"four-name enumeration", with(full_record(), "detection_preset", "loud"),
       "unknown variant `loud`, expected one of `fast`, `balanced`, `accurate`, `noisy`"},
      {"enumeration as number", with(full_record(), "detection_preset", 3),
       "invalid type: integer `3`, expected string or map"},
      {"enumeration as array", with(full_record(), "provider", Json::array({"groq"})),
       "invalid type: sequence, expected string or map"},
      {"enumeration as empty map", with(full_record(), "detection_preset", Json::object()),
       "invalid value: map, expected map with a single key"},
      {"enumeration map of two", with(full_record(), "update_channel", Json::parse(R"({"stable":null,"nightly":null})")),
       "invalid value: map, expected map with a single key"},
      {"enumeration map with a value", with(full_record(), "detection_preset", Json::parse(R"({"noisy":1})")),
       "invalid type: integer `1`, expected unit"},
      {"enumeration map with unknown name", with(full_record(), "detection_preset", Json::parse(R"({"Noisy":null})")),
       "unknown variant `Noisy`, expected one of `fast`, `balanced`, `accurate`, `noisy`"},
      {"9 elements", positional(9), "invalid length 9, expected struct AppConfig with 14 elements"},
      {"0 elements", positional(0), "invalid length 0, expected struct AppConfig with 14 elements"},
      {"15 elements", positional(15), "invalid length 15, expected fewer elements in array"},
      {"element of the wrong type", [] {
         // Twelve elements are an acceptable length, so the only thing wrong is the text at index
         // 2, where a boolean belongs.
         Json a = positional(12);
         a[2] = "yes";
         return a;
       }(), "invalid type: string \"yes\", expected a boolean"},
      {"text", Json("config"), "invalid type: string \"config\", expected struct AppConfig"},
      {"null", Json(nullptr), "invalid type: null, expected struct AppConfig"},
      {"number", Json(3), "invalid type: integer `3`, expected struct AppConfig"},
  };
  for (const auto& c : cases) {
    auto answer = set_config_command(context_, c.argument);
    // Must stop the test on success, because reading error() from an expected that holds a value
    // is undefined.
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), prefix + c.reason) << c.name;
  }
  // One check after the loop covers all rows, since nothing in between removes the file.
  EXPECT_FALSE(std::filesystem::exists(config_file())) << "a refused argument writes nothing";
}

TEST_F(ConfigTest, SetConfigAcceptedForms) {
  struct Case {
    const char* name;
    Json argument;
    std::vector<std::pair<const char*, Json>> stored;  // members of the saved file
  };
  // The last four members may be left out, by name or by position, and are then saved with their
  // defaults. By position, index 10 is the provider and index 13 the update channel. Values are
  // normalised before saving: "AltGr" becomes "AltRight", and an enumeration given as a map is
  // stored as plain text.
  const Case cases[] = {
      {"optional keys absent", without(full_record(), {"provider", "warm_mic", "raw_capture", "update_channel"}),
       {{"provider", "openai"}, {"warm_mic", false}, {"raw_capture", true}, {"update_channel", "stable"}}},
      {"10 positional values", positional(10),
       {{"provider", "openai"}, {"warm_mic", false}, {"raw_capture", true}, {"update_channel", "stable"}}},
      {"14 positional values", [] {
         Json a = positional(14);
         a[10] = "groq";
         a[13] = Json::parse(R"({"nightly":null})");
         return a;
       }(), {{"provider", "groq"}, {"update_channel", "nightly"}}},
      {"local mode", with(full_record(), "transcription_mode", "local"), {{"transcription_mode", "local"}}},
      {"AltGr", with(full_record(), "hotkey", "AltGr"), {{"hotkey", "AltRight"}}},
      {"enumeration map", with(full_record(), "trigger_mode", Json::parse(R"({"vad":null})")), {{"trigger_mode", "vad"}}},
      {"extra member", with(full_record(), "surprise", 1), {}},
  };
  for (const auto& c : cases) {
    // Forgets the store opened by the previous row and then removes its file, so that each row is
    // judged only by what it saves itself.
    reset_stores_for_tests();
    std::filesystem::remove(config_file());
    auto answer = set_config_command(context_, c.argument);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // Success carries no data; the command answers with JSON null.
    EXPECT_TRUE(answer->is_null());
    Json file = file_json();
    EXPECT_EQ(file.size(), 14u) << c.name << ": extra members are not stored";
    for (const auto& [key, value] : c.stored) EXPECT_EQ(file[key], value) << c.name << " " << key;
  }
  // What get_config then answers.
  ASSERT_TRUE(set_config_command(context_, with(with(full_record(), "hotkey", "AltGr"), "transcription_mode", "local")));
  auto answer = get_config_command(context_).value();
  EXPECT_EQ(answer["hotkey"], "AltRight");
  // The row "local mode" above shows that the file keeps "local", so the change to "cloud" happens
  // when the configuration is read, not when it is saved.
  EXPECT_EQ(answer["transcription_mode"], "cloud");
}

}  // namespace
}  // namespace duz::settings::testing
