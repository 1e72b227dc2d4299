// The configuration watcher of the running program: an outside edit of "config.json" takes
// effect (start at login is registered and get_config follows), a half-written one changes
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "settings_child.hpp"

namespace duz::testing {
namespace {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(ConfigWatcherBridge, AnOutsideEditTakesEffectAndAHalfWrittenOneChangesNothing) {
  TempHome home;
  // A fresh install: no application folder yet; the watcher makes it.
  auto child = start_settings_child(home);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_stderr("config_watcher: watching " + home.app_folder().string()));
  const fs::path entry = home.path() / "autostart" / (std::string(DUZ_IDENTIFIER) + ".desktop");
  EXPECT_FALSE(fs::exists(entry));

  // An editor's save: a temporary file renamed onto the name.
  write_text(home.app_folder() / "config.json.swp", R"({"auto_start":true,"language":"en"})");
  fs::rename(home.app_folder() / "config.json.swp", home.app_folder() / "config.json");
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); })) << child->stderr_text();
  EXPECT_TRUE(child->wait_stderr("config_watcher: autostart set to true"));
  auto config = child->invoke("get_config", "dashboard");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->at("auto_start"), true);
  EXPECT_EQ(config->at("language"), "en");

  // Caught half-written: the file is not taken for empty settings.
  write_text(home.app_folder() / "config.json", R"({"auto_start":tr)");
  ASSERT_TRUE(child->wait_stderr("config_watcher: failed to read config: "));
  config = child->invoke("get_config", "dashboard");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->at("auto_start"), true);
  EXPECT_EQ(config->at("language"), "en");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(child->stop(), 0);
}

}  // namespace
}  // namespace duz::testing
