/*
 * Picks the first sound settings program that can run here. The chooser walks a fixed list, skips
 * rows meant for another desktop and looks up each remaining program in the PATH folders, in
 * order. One thin wrapper reads the environment, so the chooser's result depends on its arguments
 * and the file system alone.
 */
#include "framework/sound_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace duz::framework {

namespace {

bool is_executable_file(const std::filesystem::path& file) {
  struct stat info {};
  // access alone would accept a folder, where X_OK means that it may be searched, hence the
  // regular file test.
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, and a plain char can be
           // negative, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool desktop_is(std::string_view current_desktop, std::string_view name) {
  std::size_t start = 0;
  while (start <= current_desktop.size()) {
    std::size_t end = current_desktop.find(':', start);
    if (end == std::string_view::npos) end = current_desktop.size();
    // Whole entries are compared: "ubuntu:GNOME" matches "gnome", while "GNOME-Flashback" alone
    // does not.
    if (same_name(current_desktop.substr(start, end - start), name)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::filesystem::path find_on_path(std::string_view name, std::string_view path_list) {
  // A name with a slash could lead out of the folder being searched, so it finds nothing.
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::filesystem::path folder(std::string(path_list.substr(start, end - start)));
    if (folder.is_absolute()) {
      auto candidate = folder / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

tl::expected<SoundSettingsCommand, std::string> choose_sound_settings(std::string_view path_list,
                                                                      std::string_view current_desktop) {
  struct Choice {
    std::string_view desktop;  // empty: any desktop
    std::vector<std::string> argv;
  };
  // Rows are tried from the top, so their order is the preference: with pavucontrol last, a
  // desktop's own panel would win over it.
  const Choice choices[] = {
      {"", {"pavucontrol", "--tab=4"}},
      {"GNOME", {"gnome-control-center", "sound"}},
      {"KDE", {"systemsettings", "kcm_pulseaudio"}},
  };
  for (const auto& choice : choices) {
    if (!choice.desktop.empty() && !desktop_is(current_desktop, choice.desktop)) continue;
    auto program = find_on_path(choice.argv.front(), path_list);
    if (!program.empty()) return SoundSettingsCommand{program, choice.argv};
  }
  return tl::unexpected(std::string(kNoSoundSettingsProgram));
}

tl::expected<SoundSettingsCommand, std::string> choose_sound_settings_from_environment() {
  const char* path = std::getenv("PATH");
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return choose_sound_settings(path ? path : "", desktop ? desktop : "");
}

}  // namespace duz::framework
