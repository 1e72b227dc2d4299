// The desktop host's opener starts the chosen sound settings program detached: a fake
// pavucontrol on PATH records the arguments it was started with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "framework/gtk/gtk_services.hpp"
#include "framework/sound_settings.hpp"

namespace duz::framework::gtk {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(GtkOpener, StartsTheSoundSettingsDetachedWithTheirArguments) {
  char templ[] = "/tmp/duz-sound-XXXXXX";
  fs::path folder = ::mkdtemp(templ);
  fs::path record = folder / "started-with";
  {
    std::ofstream script(folder / "pavucontrol");
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << (folder / "partial").string() << "'\nmv '"
           << (folder / "partial").string() << "' '" << record.string() << "'\n";
  }
  fs::permissions(folder / "pavucontrol", fs::perms::owner_all);
  // The opener looks the program up on this process's PATH.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (folder.string() + ":/usr/bin:/bin").c_str(), 1);
  auto opener = make_opener({});
  ASSERT_TRUE(opener->open_sound_settings());
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = fs::exists(record);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(read(record), "--tab=4|");

  ::setenv("PATH", (folder / "none").c_str(), 1);
  EXPECT_EQ(opener->open_sound_settings().error(), kNoSoundSettingsProgram);
  ::setenv("PATH", saved_path.c_str(), 1);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace duz::framework::gtk
