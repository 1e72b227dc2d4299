// Configuration files as a damaged machine or a hostile neighbour leaves them: each start
// answers get_config at once with what can be read (the defaults otherwise), never blocks on
// the file, survives it, leaves it as it is until the next save, and the save writes where
// the user expects.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "settings_child.hpp"

namespace duz::testing {
namespace {

Json config_with_language(const std::string& language) {
  Json record = Json::parse(
      R"({"language":"pt","hotkey":"Ctrl+Win","auto_paste":true,"auto_start":false,"input_device":"default",)"
      R"("transcription_mode":"cloud","local_model":"base.en","openai_model":"gpt-4o-mini-transcribe",)"
      R"("detection_preset":"balanced","trigger_mode":"ptt","provider":"openai","warm_mic":false,"raw_capture":true,)"
      R"("update_channel":"stable"})");
  record["language"] = language;
  return record;
}

std::string nested(std::size_t depth) {
  return R"({"language":"en","pad":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

std::string binary_noise() {
  std::mt19937 random(7);
  std::string bytes(4096, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

struct HostileCase {
  const char* name;
  // Lays out config.json in the application folder.
  std::function<void(const TempHome&, const fs::path&)> lay_out;
  std::string language_read;  // what get_config answers before any save
  // Checks what is on the disk before and after the save of language "fr".
  std::function<void(const TempHome&, const fs::path&, bool saved)> check;
};

void expect_unchanged_until_saved(const fs::path& file, const std::string& original, bool saved) {
  if (!saved) {
    EXPECT_EQ(read_text(file), original);
    return;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(Json::parse(read_text(file), nullptr, false), config_with_language("fr"));
}

TEST(HostileConfig, EveryDamagedFileAnswersAtOnceAndTheSaveWritesWhereExpected) {
  const std::string deep = nested(12000);
  const std::string truncated = R"({"language":"en","hotkey":"Ctr)";
  const std::string noise = binary_noise();
  const std::string big = R"({"language":"en","pad":")" + std::string(50u << 20, 'x') + "\"}";
  const HostileCase cases[] = {
      {"nested 12000 deep", [&](const TempHome&, const fs::path& f) { write_text(f, deep); }, "pt",
       [&](const TempHome&, const fs::path& f, bool saved) { expect_unchanged_until_saved(f, deep, saved); }},
      {"nested 128 deep reads", [&](const TempHome&, const fs::path& f) { write_text(f, nested(127)); }, "en",
       [&](const TempHome&, const fs::path& f, bool saved) {
         // 128 levels with the object itself: the deepest file that still reads.
         if (saved) {
           EXPECT_EQ(Json::parse(read_text(f), nullptr, false)["pad"].dump(),
                     std::string(127, '[') + std::string(127, ']'));
         }
       }},
      {"a FIFO", [](const TempHome&, const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "pt",
       [](const TempHome&, const fs::path& f, bool saved) {
         if (!saved) {
           EXPECT_TRUE(fs::is_fifo(fs::symlink_status(f)));
         } else {
           EXPECT_EQ(Json::parse(read_text(f), nullptr, false), config_with_language("fr"));
         }
       }},
      {"a link to /dev/zero", [](const TempHome&, const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "pt",
       [](const TempHome&, const fs::path& f, bool saved) {
         // The save replaces the link: a device is no settings file.
         EXPECT_EQ(fs::is_symlink(fs::symlink_status(f)), !saved);
         EXPECT_TRUE(fs::is_character_file(fs::status("/dev/zero")));
         if (saved) {
           EXPECT_EQ(Json::parse(read_text(f), nullptr, false), config_with_language("fr"));
         }
       }},
      {"50 MB", [&](const TempHome&, const fs::path& f) { write_text(f, big); }, "pt",
       [&](const TempHome&, const fs::path& f, bool saved) {
         if (!saved) {
           EXPECT_EQ(fs::file_size(f), big.size());
         } else {
           EXPECT_EQ(Json::parse(read_text(f), nullptr, false), config_with_language("fr"));
         }
       }},
      {"truncated", [&](const TempHome&, const fs::path& f) { write_text(f, truncated); }, "pt",
       [&](const TempHome&, const fs::path& f, bool saved) { expect_unchanged_until_saved(f, truncated, saved); }},
      {"binary", [&](const TempHome&, const fs::path& f) { write_text(f, noise); }, "pt",
       [&](const TempHome&, const fs::path& f, bool saved) { expect_unchanged_until_saved(f, noise, saved); }},
      {"a link to a real file",
       [](const TempHome& home, const fs::path& f) {
         write_text(home.path() / "dotfiles" / "config.json", R"({"language":"en","mine":[1,2]})");
         fs::create_symlink("../dotfiles/config.json", f);
       },
       "en",
       [](const TempHome& home, const fs::path& f, bool saved) {
         // The link stays; its target takes the save and keeps the member of its own.
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(f)));
         auto target = Json::parse(read_text(home.path() / "dotfiles" / "config.json"), nullptr, false);
         EXPECT_EQ(target["language"], saved ? "fr" : "en");
         EXPECT_EQ(target["mine"], Json::parse("[1,2]"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path file = home.app_folder() / "config.json";
    fs::create_directories(home.app_folder());
    c.lay_out(home, file);
    auto child = start_settings_child(home);
    ASSERT_TRUE(child);
    const auto sent = std::chrono::steady_clock::now();
    auto config = child->invoke("get_config", "dashboard");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ((*config)["language"], c.language_read);
    c.check(home, file, false);
    ASSERT_EQ(child->invoke("set_config", "dashboard", Json{{"config", config_with_language("fr")}}), Json(nullptr));
    c.check(home, file, true);
    EXPECT_EQ(child->stop(), 0);
    // Nothing of the save is left beside the file. Other stores (the plan refresh) may still be
    // mid-write when the child exits; their temporaries are swept at the next start.
    for (const auto& entry : fs::directory_iterator(home.app_folder())) {
      const auto name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("config.json.") && entry.path().extension() == ".tmp") << entry.path();
    }
  }
}

}  // namespace
}  // namespace duz::testing
