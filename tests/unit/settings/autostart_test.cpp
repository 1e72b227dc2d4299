/*
 * Checks start-at-login registration through a desktop entry, on real files in temporary folders.
 * The tests enable, query and disable an XdgAutostart, then read the entry back as text, so both
 * the answers and the file content count. The last test works one layer up: saving a configuration
 * writes or removes the entry, with the environment variable set before a path is asked for.
 */
#include "settings/autostart.hpp"

#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace duz::settings::testing {
namespace {

TEST(XdgAutostart, EnableQueryDisable) {
  TempFolder home;
  const auto entry = home.path() / "autostart" / "app.desktop";
  XdgAutostart autostart(entry, "/opt/duz/duzivuroveri");
  EXPECT_EQ(autostart.is_enabled().value(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled().value(), true);
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/duz/duzivuroveri\"\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(autostart.disable()) << "disabling twice is fine";
}

TEST(XdgAutostart, EntrySwitchedOffByTheUserCountsAsNotRegistered) {
  TempFolder home;
  const auto entry = home.path() / "app.desktop";
  XdgAutostart autostart(entry, "/bin/true");
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    write_file(entry, std::string("[Desktop Entry]\nType=Application\n") + off + "\n");
    EXPECT_EQ(autostart.is_enabled().value(), false) << off;
  }
  ASSERT_TRUE(sync_autostart(autostart, true));
  EXPECT_EQ(autostart.is_enabled().value(), true) << "enabling writes the entry afresh";
}

TEST(XdgAutostart, ExecLineQuoting) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // Two layers of escaping apply in a desktop entry. The quoted argument puts one backslash before
  // a dollar sign, backtick, double quote or backslash, and the string value then doubles each
  // backslash. So $HOME gets two backslashes in front, and one backslash in the path becomes four.
  // A percent sign would start a field code, so it is doubled.
  const Case cases[] = {
      {"/usr/bin/duz", R"(Exec="/usr/bin/duz")"},
      {"/home/a b/duz", R"(Exec="/home/a b/duz")"},
      {"/x/100%/duz", R"(Exec="/x/100%%/duz")"},
      {"/x/$HOME/duz", R"(Exec="/x/\\$HOME/duz")"},
      {"/x/a\"b/duz", R"(Exec="/x/a\\"b/duz")"},
      {"/x/a\\b/duz", R"(Exec="/x/a\\\\b/duz")"},
      {"/x/`id`/duz", R"(Exec="/x/\\`id\\`/duz")"},
  };
  for (const auto& c : cases) {
    auto text = XdgAutostart::entry_text(c.program);
    ASSERT_TRUE(text) << c.program;
    EXPECT_NE(text->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *text;
  }
  EXPECT_FALSE(XdgAutostart::entry_text("/x/line\nbreak"));
}

TEST(XdgAutostart, UnwritableFolderReportsTheFailure) {
  TempFolder home;
  // A plain file under the folder's name makes creating the folder fail even for root, whom
  // permission bits would not stop.
  write_file(home.path() / "autostart", "a file, not a folder");
  XdgAutostart autostart(home.path() / "autostart" / "app.desktop", "/bin/true");
  auto enabled = autostart.enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find("could not write the autostart entry"), std::string::npos) << enabled.error();
}

TEST(XdgAutostart, DefaultRegistrationStartsThisProgramFromTheUserEntry) {
  TempFolder home;
  ScopedEnv xdg("XDG_CONFIG_HOME", home.path().c_str());
  const auto entry = home.path() / "autostart" / (std::string(DUZ_IDENTIFIER) + ".desktop");
  EXPECT_EQ(autostart_entry_file().value(), entry);
  auto context = default_config_context(nullptr);
  AppConfig config;
  config.auto_start = true;
  ASSERT_TRUE(save_config(context, config));
  const std::string exec = "\nExec=\"" + executable_path().value().string() + "\"\n";
  EXPECT_NE(read_file(entry).find(exec), std::string::npos) << read_file(entry);
  ASSERT_TRUE(save_config(context, default_config()));
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Stores are shared within the process, so this one is dropped before another test could read
  // its values from memory.
  reset_stores_for_tests();
}

}  // namespace
}  // namespace duz::settings::testing
