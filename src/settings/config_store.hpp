#pragma once
// The key-value store files of the application folder ("config.json" and its kind): one JSON
// object per file, read into memory on the first opening in the process and shared by every
// later opening of the same file. Reads and writes change memory only; `save` writes the whole
// object back. A missing, unreadable or malformed file, or one that is not a JSON object, opens
// as an empty store without complaint: the settings must come up whatever the disk holds.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/json.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::settings {

class KeyValueStore {
 public:
  // Reads `file` at once (see above for what an unusable file gives).
  explicit KeyValueStore(std::filesystem::path file);

  // A copy of the key's value, or nothing.
  std::optional<json::Json> get(std::string_view key) const;
  void set(const std::string& key, json::Json value);
  void remove(std::string_view key);
  // Writes the whole in-memory object to the file, replacing it.
  tl::expected<void, std::string> save() const;
  // Replaces the in-memory object with what the file holds now (after an outside edit). Unlike
  // the first reading, a file that is missing, unreadable, malformed or not a JSON object is an
  // error that leaves memory as it was: a half-written file must never pass for empty settings.
  tl::expected<void, std::string> reload();
  // The whole in-memory object.
  json::Json snapshot() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  static json::Json read_object(const std::filesystem::path& file);
  std::filesystem::path file_;
  mutable RecoveringMutex<json::Json> data_;
};

// The process-wide store of `file_name` in the application folder, opened on first use. Fails
// only when the application folder cannot be determined.
tl::expected<std::shared_ptr<KeyValueStore>, std::string> open_store(std::string_view file_name);
// The same for a full path (tests, and stores outside the application folder).
std::shared_ptr<KeyValueStore> open_store_at(const std::filesystem::path& file);

// Forgets every opened store, so that the next opening reads its file again.
void reset_stores_for_tests();

}  // namespace duz::settings
