#include "settings/config_store.hpp"

#include <map>

#include <fmt/format.h>

#include "settings/config.hpp"
#include "settings/paths.hpp"
#include "util/log.hpp"

namespace duz::settings {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The first opening in a process cleans up after a save that an earlier process did not
// finish, before anything reads or writes the file.
fs::path without_stale_temporaries(fs::path file) {
  remove_stale_temporaries(file);
  return file;
}

// One member per line, each value compact: a deep value costs its own size and not a line
// of indentation per level.
std::string store_text(const Json& object) {
  if (object.empty()) return "{}\n";
  std::string text = "{\n";
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) text += ",\n";
    first = false;
    text += "  ";
    text += json::dump(Json(key));
    text += ": ";
    text += json::dump(value);
  }
  text += "\n}\n";
  return text;
}

}  // namespace

KeyValueStore::KeyValueStore(fs::path file)
    : file_(without_stale_temporaries(std::move(file))), data_("KeyValueStore", read_object(file_)) {}

Json KeyValueStore::read_object(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text) {
    // A missing file is the usual first start; anything else unreadable is worth a word.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) {
      DUZ_WARN(kConfigLogTarget, "{} is unreadable ({}); using defaults", file.string(), text.error());
    }
    return Json::object();
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    DUZ_WARN(kConfigLogTarget, "{} is unreadable ({}); using defaults", file.string(), parsed.error());
    return Json::object();
  }
  if (!parsed->is_object()) {
    DUZ_WARN(kConfigLogTarget, "{} holds no JSON object; using defaults", file.string());
    return Json::object();
  }
  return std::move(*parsed);
}

std::optional<Json> KeyValueStore::get(std::string_view key) const {
  auto data = data_.lock(kConfigLogTarget, "store get");
  auto it = data->find(key);
  if (it == data->end()) return std::nullopt;
  return *it;
}

void KeyValueStore::set(const std::string& key, Json value) {
  auto data = data_.lock(kConfigLogTarget, "store set");
  (*data)[key] = std::move(value);
}

void KeyValueStore::remove(std::string_view key) {
  auto data = data_.lock(kConfigLogTarget, "store delete");
  auto it = data->find(key);
  if (it != data->end()) data->erase(it);
}

tl::expected<void, std::string> KeyValueStore::save() const {
  // The write stays under the lock so that two saves reach the disk in the order they were made.
  auto data = data_.lock(kConfigLogTarget, "store save");
  return write_file_replacing(file_, store_text(*data));
}

tl::expected<void, std::string> KeyValueStore::reload() {
  auto text = read_whole_file(file_);
  if (!text) return tl::unexpected(fmt::format("{}: {}", file_.string(), text.error()));
  auto parsed = json::parse(*text);
  if (!parsed) return tl::unexpected(fmt::format("{}: {}", file_.string(), parsed.error()));
  if (!parsed->is_object()) return tl::unexpected(fmt::format("{}: not a JSON object", file_.string()));
  auto data = data_.lock(kConfigLogTarget, "store reload");
  *data = std::move(*parsed);
  return {};
}

Json KeyValueStore::snapshot() const {
  auto data = data_.lock(kConfigLogTarget, "store snapshot");
  return *data;
}

namespace {
RecoveringMutex<std::map<fs::path, std::shared_ptr<KeyValueStore>>>& registry() {
  static RecoveringMutex<std::map<fs::path, std::shared_ptr<KeyValueStore>>> stores("store registry");
  return stores;
}
}  // namespace

std::shared_ptr<KeyValueStore> open_store_at(const fs::path& file) {
  auto stores = registry().lock(kConfigLogTarget, "open");
  auto& slot = (*stores)[file];
  if (!slot) slot = std::make_shared<KeyValueStore>(file);
  return slot;
}

tl::expected<std::shared_ptr<KeyValueStore>, std::string> open_store(std::string_view file_name) {
  auto folder = app_folder();
  if (!folder) return tl::unexpected(folder.error());
  return open_store_at(*folder / std::string(file_name));
}

void reset_stores_for_tests() {
  auto stores = registry().lock(kConfigLogTarget, "reset");
  stores->clear();
}

}  // namespace duz::settings
