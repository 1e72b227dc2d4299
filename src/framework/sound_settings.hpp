#pragma once
// Which program shows the desktop's sound settings (the page "open_mic_settings" opens):
// pavucontrol on its input-devices tab when it is installed, else the sound panel of the
// running desktop (GNOME's or KDE's), each only when its program is on PATH. Both hosts'
// openers use it; the chooser itself only looks at PATH and the desktop's name.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace duz::framework {

inline constexpr std::string_view kNoSoundSettingsProgram = "no sound settings program found; install pavucontrol";

struct SoundSettingsCommand {
  std::filesystem::path program;  // the file found on PATH
  std::vector<std::string> argv;  // the arguments as written, argv[0] the program's name
};

// The executable regular file `name` in the first absolute folder of `path_list` (a PATH
// value) that has one, or an empty path. Relative and empty entries are skipped, so that the
// working folder never supplies the program.
std::filesystem::path find_on_path(std::string_view name, std::string_view path_list);

// The command for `path_list` (PATH) and `current_desktop` (XDG_CURRENT_DESKTOP, a
// colon-separated list of names), or kNoSoundSettingsProgram.
tl::expected<SoundSettingsCommand, std::string> choose_sound_settings(std::string_view path_list,
                                                                      std::string_view current_desktop);

// The same for this process's environment.
tl::expected<SoundSettingsCommand, std::string> choose_sound_settings_from_environment();

}  // namespace duz::framework
