#include "settings/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "settings_fixture.hpp"

namespace duz::settings::testing {
namespace {
TEST(Paths, ApplicationAndLegacyFolders) {
  ScopedEnv home("HOME", "/home/tester");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(app_folder().value(), std::filesystem::path("/tmp/cfg") / DUZ_IDENTIFIER);
    EXPECT_EQ(legacy_app_folder().value(), std::filesystem::path("/tmp/cfg") / DUZ_LEGACY_IDENTIFIER);
  }
  for (const char* ignored : {"", "relative/cfg"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(config_home().value(), std::filesystem::path("/home/tester/.config")) << ignored;
  }
}

TEST(Paths, ReplacingWriteCreatesFoldersAndLeavesNoTemporary) {
  TempFolder folder;
  const auto file = folder.path() / "a" / "b" / "x.json";
  ASSERT_TRUE(write_file_replacing(file, "one"));
  ASSERT_TRUE(write_file_replacing(file, "two"));
  EXPECT_EQ(read_file(file), "two");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace duz::settings::testing
