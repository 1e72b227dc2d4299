/*
 * Turns start at login on and off by writing or removing one desktop entry file. That file is the
 * sole record of the setting: is_enabled reads it afresh on each call, and sync_autostart compares
 * the answer with the wanted state and acts only when they differ. default_autostart supplies the
 * entry's location and the running program's path, and fails if either cannot be found.
 */
#include "settings/autostart.hpp"

#include <system_error>

#include <fmt/format.h>

#include "settings/paths.hpp"
#include "util/unicode.hpp"

namespace duz::settings {

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path entry_file, fs::path program)
    : entry_file_(std::move(entry_file)), program_(std::move(program)) {}

tl::expected<std::string, std::string> XdgAutostart::entry_text(const fs::path& program) {
  const std::string path = program.string();
  // Inside a quoted Exec argument ", `, $ and \ take a backslash; the file's own string
  // escaping then doubles every backslash, and a literal % is written %%.
  std::string quoted = "\"";
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    // A newline would end the Exec line early, so control characters are refused. The unsigned
    // byte keeps UTF-8 bytes from 0x80 up out of this test; as negative chars they would count as
    // below 0x20.
    if (byte < 0x20 || byte == 0x7f) {
      return tl::unexpected(fmt::format("the program path cannot go into an autostart entry: {}", path));
    }
    switch (c) {
      // For example, a$b is written as a\\$b: reading the file's string leaves a\$b, and unquoting
      // the argument gives a$b back. A single backslash needs four for the same reason.
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=DuzivurOveri\n"
      "Comment=Start DuzivurOveri when you sign in\n"
      "Exec={}\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      quoted);
}

tl::expected<bool, std::string> XdgAutostart::is_enabled() {
  std::error_code ec;
  bool exists = fs::exists(entry_file_, ec);
  // A missing file leaves ec clear, so an error here means that the path could not be examined.
  if (ec) return tl::unexpected(fmt::format("could not read the autostart entry {}: {}", entry_file_.string(), ec.message()));
  if (!exists) return false;
  auto text = read_whole_file(entry_file_);
  if (!text) return tl::unexpected(fmt::format("could not read the autostart entry {}: {}", entry_file_.string(), text.error()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // On a last line without a newline, end is npos and substr takes all that is left.
    std::string_view line = unicode::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // An entry can be switched off by a key while its file stays in place, so existence alone does
    // not mean enabled.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

tl::expected<void, std::string> XdgAutostart::enable() {
  auto text = entry_text(program_);
  // The text is complete before the file is touched, so a refused program path leaves an existing
  // entry as it was.
  if (!text) return tl::unexpected(text.error());
  auto written = write_file_replacing(entry_file_, *text);
  if (!written) return tl::unexpected(fmt::format("could not write the autostart entry: {}", written.error()));
  return {};
}

tl::expected<void, std::string> XdgAutostart::disable() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(entry_file_, ec);
  if (ec) return tl::unexpected(fmt::format("could not remove the autostart entry {}: {}", entry_file_.string(), ec.message()));
  return {};
}

tl::expected<fs::path, std::string> autostart_entry_file() {
  return config_home().map(
      [](const fs::path& base) { return base / "autostart" / (std::string(DUZ_IDENTIFIER) + ".desktop"); });
}

tl::expected<std::shared_ptr<AutostartService>, std::string> default_autostart() {
  auto entry = autostart_entry_file();
  if (!entry) return tl::unexpected(entry.error());
  auto program = executable_path();
  if (!program) return tl::unexpected(fmt::format("could not find the program file: {}", program.error()));
  return std::shared_ptr<AutostartService>(std::make_shared<XdgAutostart>(*entry, *program));
}

tl::expected<void, std::string> sync_autostart(AutostartService& service, bool wanted) {
  auto registered = service.is_enabled();
  // When the current state cannot be read, nothing is changed.
  if (!registered) return tl::unexpected(registered.error());
  if (wanted && !*registered) return service.enable();
  if (!wanted && *registered) return service.disable();
  return {};
}

}  // namespace duz::settings
