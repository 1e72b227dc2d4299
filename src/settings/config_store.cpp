#include "settings/config_store.hpp"

#include <map>

#include <fmt/format.h>

#include "settings/config.hpp"
#include "settings/paths.hpp"

namespace duz::settings {

namespace fs = std::filesystem;
using json::Json;

KeyValueStore::KeyValueStore(fs::path file) : file_(std::move(file)), data_("KeyValueStore", read_object(file_)) {}

Json KeyValueStore::read_object(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text) return Json::object();
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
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
  std::string text = data->dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  return write_file_replacing(file_, text);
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
