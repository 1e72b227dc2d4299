#pragma once
// Where the program keeps its files on this desktop: the per-user configuration folder
// ($XDG_CONFIG_HOME, else ~/.config), the one application folder named after the application
// identifier, and the legacy identifier's folder that start-up migrates from once.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/files.hpp"

namespace duz::settings {

// $XDG_CONFIG_HOME when it is an absolute path (a relative one is ignored, as the XDG rules
// ask), else $HOME/.config, else the password database's home folder joined with ".config".
// Fails only when no home folder can be found at all.
tl::expected<std::filesystem::path, std::string> config_home();

// config_home() joined with the application identifier.
tl::expected<std::filesystem::path, std::string> app_folder();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (large downloaded files
// are data, not configuration).
tl::expected<std::filesystem::path, std::string> data_home();

// data_home() joined with the application identifier.
tl::expected<std::filesystem::path, std::string> app_data_folder();

// config_home() joined with the legacy application identifier.
tl::expected<std::filesystem::path, std::string> legacy_app_folder();

// The folder holding the running program file (from /proc/self/exe), when it can be read.
tl::expected<std::filesystem::path, std::string> executable_path();

// The settings files' reads and writes (util/files.hpp).
using files::kMaxSettingsFileBytes;
using files::read_whole_file;
using files::remove_stale_temporaries;
using files::write_file_replacing;

}  // namespace duz::settings
