#include "settings/data_migration.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.hpp"

namespace duz::settings {

namespace {

namespace fs = std::filesystem;

bool metadata_available(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// The database and its journal: a database without the journal it was written with loses the
// rows still in the journal, so neither is carried without the other.
bool is_database_file(std::string_view name) { return name == "history.db" || name == "history.db-wal"; }

// The journal's shared-memory index: SQLite builds it again from the database and the journal
// when it finds none, so a copy of it that fails is skipped and the migration goes on.
constexpr std::string_view kRebuiltIndex = "history.db-shm";

void remove_copy(const fs::path& copy) {
  std::error_code ec;
  fs::remove(copy, ec);
  if (ec) DUZ_WARN(kDataMigrationTarget, "data migration: could not remove {}: {}", copy.string(), ec.message());
}

// Removes what a failed copy left behind: the failing file's own destination (it may be
// cut short) and, when it belongs to the database, the database files copied before it.
// Answers the names removed from `carried`.
std::vector<std::string> remove_partial_copies(const fs::path& new_dir, std::string_view failed,
                                               std::vector<std::string>& carried) {
  remove_copy(new_dir / failed);

  std::error_code ec;
  std::vector<std::string> removed;
  if (!is_database_file(failed)) return removed;
  for (auto it = carried.begin(); it != carried.end();) {
    if (!is_database_file(*it)) {
      ++it;
      continue;
    }
    const fs::path copy = new_dir / *it;
    if (fs::remove(copy, ec); ec) {
      DUZ_WARN(kDataMigrationTarget, "data migration: could not remove {}: {}", copy.string(), ec.message());
      ++it;
      continue;
    }
    removed.push_back(*it);
    it = carried.erase(it);
  }
  return removed;
}

void report_failure(const std::string& error, const std::vector<std::string>& removed,
                    const std::vector<std::string>& carried, const fs::path& legacy_dir, const fs::path& new_dir) {
  std::string message = fmt::format("data migration: copy failed ({})", error);
  if (!removed.empty()) {
    message += fmt::format("; removed the partial database copy ({})", fmt::join(removed, ", "));
  }
  if (carried.empty()) {
    message += "; starting with a fresh directory";
  } else {
    message += fmt::format("; carried {} from {} to {}", fmt::join(carried, ", "), legacy_dir.string(), new_dir.string());
  }
  DUZ_WARN(kDataMigrationTarget, "{}", message);
}

}  // namespace

std::error_code copy_data_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec;
}

void migrate_legacy_data(const std::optional<fs::path>& config_dir, const std::optional<fs::path>& roaming_dir,
                         const DataFileCopier& copy) {
  if (!config_dir || !roaming_dir) {
    DUZ_WARN(kDataMigrationTarget, "data migration: could not resolve the config directories; skipping");
    return;
  }
  const fs::path& new_dir = *config_dir;
  const fs::path legacy_dir = *roaming_dir / kLegacyIdentifier;
  // An existing own folder means the program has run (or migrated) before.
  if (metadata_available(new_dir) || !metadata_available(legacy_dir)) return;

  std::error_code ec;
  fs::create_directories(new_dir, ec);
  if (ec) {
    report_failure(ec.message(), {}, {}, legacy_dir, new_dir);
    return;
  }

  std::vector<std::string> carried;
  for (std::string_view name : kLegacyDataFiles) {
    const fs::path source = legacy_dir / name;
    const fs::file_status status = fs::status(source, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    if (std::error_code failed = copy(source, new_dir / name)) {
      if (name == kRebuiltIndex) {
        remove_copy(new_dir / name);  // a cut-short index is worse than none
        DUZ_WARN(kDataMigrationTarget, "data migration: could not copy {} ({}); skipped, SQLite rebuilds it", name,
                 failed.message());
        continue;
      }
      auto removed = remove_partial_copies(new_dir, name, carried);
      report_failure(failed.message(), removed, carried, legacy_dir, new_dir);
      return;
    }
    carried.emplace_back(name);
  }

  if (carried.empty()) {
    DUZ_INFO(kDataMigrationTarget, "data migration: legacy directory present but empty; nothing to carry");
  } else {
    DUZ_INFO(kDataMigrationTarget, "data migration: carried {} from {} to {}", fmt::join(carried, ", "),
             legacy_dir.string(), new_dir.string());
  }
}

}  // namespace duz::settings
