#pragma once
// One-time carry-over of data from the folder of the program's earlier edition (named after
// the legacy application identifier) into the program's own application folder. It acts
// only while the own folder does not exist yet and the legacy one does, never changes the
// legacy folder, and reports every outcome through the log only: start-up goes on whatever
// happens here.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace duz::settings {

inline constexpr std::string_view kDataMigrationTarget = "vozozivorize_dod::data_migration";
inline constexpr std::string_view kLegacyIdentifier = DUZ_LEGACY_IDENTIFIER;

// The data files carried, in the order they are copied.
inline constexpr std::array<std::string_view, 5> kLegacyDataFiles = {
    "config.json", "calibration.json", "history.db", "history.db-wal", "history.db-shm"};

// Copies one file's contents, replacing a file already at `to`.
using DataFileCopier = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code copy_data_file(const std::filesystem::path& from, const std::filesystem::path& to);

// `config_dir` is the program's own application folder and `roaming_dir` the per-user folder
// the legacy one sits in (joined here with the legacy identifier); each is absent when it
// could not be resolved. The database and its journal ("-wal") travel as one unit: when one of
// them cannot be copied, the copy of the other is removed again, so the database is never
// opened without the journal that belongs to it. A failed copy of the journal's index ("-shm")
// is only skipped, with a warning: SQLite builds the index again.
void migrate_legacy_data(const std::optional<std::filesystem::path>& config_dir,
                         const std::optional<std::filesystem::path>& roaming_dir,
                         const DataFileCopier& copy = copy_data_file);

}  // namespace duz::settings
