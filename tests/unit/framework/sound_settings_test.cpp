// Which sound settings program is chosen, for fake programs on PATH and each desktop name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "framework/sound_settings.hpp"

namespace duz::framework {
namespace {

namespace fs = std::filesystem;

// Each process works in a folder named after its id, so test processes running side by side do not
// disturb each other.
class SoundSettingsChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("duz-chooser-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "other");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The permissions replace those of an existing file, so a second call can turn a plain file
  // (0600) into an executable one (0700).
  void program(const std::string& folder, const std::string& name, bool executable = true) {
    auto file = root_ / folder / name;
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  // "other" comes before "bin", so whatever lies there is met first.
  std::string path() const { return (root_ / "other").string() + ":" + (root_ / "bin").string(); }
  // Gives the arguments joined by spaces, or the error text, so one comparison covers both
  // outcomes.
  std::string chosen(const std::string& desktop) const {
    auto command = choose_sound_settings(path(), desktop);
    if (!command) return command.error();
    std::string text;
    for (const auto& arg : command->argv) text += (text.empty() ? "" : " ") + arg;
    return text;
  }
  fs::path root_;
};

TEST_F(SoundSettingsChooser, ProgramsOnPathByDesktop) {
  const std::string none(kNoSoundSettingsProgram);
  struct Case {
    std::vector<std::string> programs;
    std::string desktop;
    std::string expected;
  };
  // pavucontrol wins on any desktop, GNOME included. The other two count only on their own
  // desktop, and a desktop name may be a list such as "ubuntu:GNOME".
  const Case cases[] = {
      {{}, "GNOME", none},
      {{}, "", none},
      {{"pavucontrol"}, "", "pavucontrol --tab=4"},
      {{"pavucontrol", "gnome-control-center"}, "GNOME", "pavucontrol --tab=4"},
      {{"gnome-control-center"}, "GNOME", "gnome-control-center sound"},
      {{"gnome-control-center"}, "ubuntu:GNOME", "gnome-control-center sound"},
      {{"gnome-control-center"}, "KDE", none},
      {{"gnome-control-center"}, "", none},
      {{"systemsettings"}, "KDE", "systemsettings kcm_pulseaudio"},
      {{"systemsettings"}, "GNOME", none},
      {{"systemsettings", "gnome-control-center"}, "KDE", "systemsettings kcm_pulseaudio"},
      {{"systemsettings", "gnome-control-center"}, "XFCE", none},
  };
  for (const auto& c : cases) {
    // Empties the folders again, or the programs of the case before would still be found.
    SetUp();
    for (const auto& p : c.programs) program("bin", p);
    EXPECT_EQ(chosen(c.desktop), c.expected) << ::testing::PrintToString(c.programs) << " on '" << c.desktop << "'";
  }
}

TEST_F(SoundSettingsChooser, OnlyExecutableFilesInAbsoluteFoldersCount) {
  program("bin", "pavucontrol", /*executable=*/false);
  EXPECT_EQ(chosen(""), kNoSoundSettingsProgram);
  // Folders usually carry the execute bit too, so a check of permissions alone would accept this
  // one.
  fs::create_directories(root_ / "other" / "pavucontrol");  // a folder of that name
  EXPECT_EQ(chosen(""), kNoSoundSettingsProgram);
  program("bin", "pavucontrol");
  auto command = choose_sound_settings(path(), "");
  ASSERT_TRUE(command);
  // The search passes over the folder in "other" and goes on to "bin".
  EXPECT_EQ(command->program, root_ / "bin" / "pavucontrol");
  // Relative and empty entries of PATH never supply the program.
  fs::current_path(root_ / "bin");
  // The current folder holds an executable pavucontrol, so "." or an empty entry taken as the
  // current folder would find it.
  EXPECT_EQ(choose_sound_settings(".::bin", "").error(), kNoSoundSettingsProgram);
  // Leaves the folder before TearDown deletes it, so later tests keep a valid current folder.
  fs::current_path(fs::temp_directory_path());
}

}  // namespace
}  // namespace duz::framework
