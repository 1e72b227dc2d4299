/*
 * Derives folder paths from the environment and the password database, without creating the
 * folders or checking that they exist. The configuration and data bases each prefer their absolute
 * XDG variable and otherwise build on home_folder; the application folders append an identifier to
 * a base. Errors pass through the map calls untouched, so a missing home folder reaches the caller
 * as text.
 */
#include "settings/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace duz::settings {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one look the same to callers.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

tl::expected<fs::path, std::string> home_folder() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so found must be tested as well. pw_dir
  // points into buffer, and the returned path copies it before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return tl::unexpected(std::string("could not determine the configuration folder: no home folder is known"));
}

}  // namespace

tl::expected<fs::path, std::string> config_home() {
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  return home_folder().map([](const fs::path& home) { return home / ".config"; });
}

tl::expected<fs::path, std::string> app_folder() {
  return config_home().map([](const fs::path& base) { return base / DUZ_IDENTIFIER; });
}

tl::expected<fs::path, std::string> data_home() {
  std::string xdg = env_or_empty("XDG_DATA_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  // The error from home_folder speaks of the configuration folder, so it is replaced by one naming
  // the data folder.
  return home_folder()
      .map([](const fs::path& home) { return home / ".local" / "share"; })
      .map_error([](const std::string&) {
        return std::string("could not determine the data folder: no home folder is known");
      });
}

tl::expected<fs::path, std::string> app_data_folder() {
  return data_home().map([](const fs::path& base) { return base / DUZ_IDENTIFIER; });
}

tl::expected<fs::path, std::string> legacy_app_folder() {
  return config_home().map([](const fs::path& base) { return base / DUZ_LEGACY_IDENTIFIER; });
}

tl::expected<fs::path, std::string> executable_path() {
  std::error_code ec;
  // The link's target is the program file itself; process_dotenv_roots takes its parent to get the
  // folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(ec.message());
  return exe;
}

}  // namespace duz::settings
