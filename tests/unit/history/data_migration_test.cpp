/*
 * Runs migrate_legacy_data on real folders below a temporary roaming folder, then checks the files
 * left in the new folder and the log messages captured on the way. A test fills legacy_dir(),
 * calls migrate(), in some cases with a copier from failing_on() that breaks on one file name, and
 * compares names_in(new_dir()) and messages() with what it expects. The mere existence of the new
 * folder ends a migration, so a test that runs several has to remove it in between. Two tests use
 * real SQLite databases to show that rows still in the journal survive the move.
 */
#include "settings/data_migration.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "settings/history.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using duz::log::Level;

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders first, so the first file written into legacy_dir() also brings the
// legacy folder into being. The stream is a temporary and closes at the end of its statement, so
// the bytes are in the file before a migration reads it.
void write_file(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Directory iteration has no defined order, hence the sort; expected lists must be written in
// alphabetical order. A folder that does not exist throws and fails the test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DataMigration : public ::testing::Test {
 protected:
  // The roaming folder is only named here, not created, so a test starts without a legacy or a new
  // folder.
  DataMigration() : tmp_("duz-migration"), roaming_(tmp_.path() / "config") {}

  void migrate(const duz::settings::DataFileCopier& copy = duz::settings::copy_data_file) {
    duz::settings::migrate_legacy_data(new_dir(), roaming_, copy);
  }
  fs::path new_dir() const { return roaming_ / DUZ_IDENTIFIER; }
  // The migration receives the roaming folder and not this path, so the literal has to match the
  // legacy folder name it looks for; otherwise the files written here would go unseen.
  fs::path legacy_dir() const { return roaming_ / "app.velmora.voice"; }
  // Keeps only the migration's own log target, so lines logged by other code, such as the history
  // store, do not disturb the exact comparisons. Each entry reads as level, space, message.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      if (r.target == duz::settings::kDataMigrationTarget) out.push_back(std::string(duz::log::level_name(r.level)) + " " + r.message);
    }
    return out;
  }
  // A copier that fails for one name and copies the rest.
  duz::settings::DataFileCopier failing_on(std::string name, std::vector<std::string>* calls = nullptr) {
    // The name is moved into the closure so the copier can outlive this call, but calls is a plain
    // pointer and must stay alive as long as the copier. The name is recorded before the failure
    // is decided, so a failed attempt is listed too.
    return [name = std::move(name), calls](const fs::path& from, const fs::path& to) {
      if (calls) calls->push_back(from.filename().string());
      if (from.filename() == name) {
        std::ofstream(to) << "cut sh";  // what an interrupted copy leaves behind
        return std::make_error_code(std::errc::io_error);
      }
      return duz::settings::copy_data_file(from, to);
    };
  }

  // Must stay declared before roaming_, which is built from its path.
  duz::test::TempDir tmp_;
  fs::path roaming_;
  duz::log::ScopedLogCapture logs_;
};

TEST_F(DataMigration, AnExistingNewFolderEndsItSilently) {
  write_file(legacy_dir() / "config.json", "{}");
  // Even an empty new folder is enough: the legacy config.json is not copied into it and nothing
  // is logged.
  fs::create_directories(new_dir());
  migrate();
  EXPECT_TRUE(fs::is_empty(new_dir()));
  EXPECT_TRUE(messages().empty());
}

TEST_F(DataMigration, NoLegacyFolderCreatesNothing) {
  migrate();
  EXPECT_FALSE(fs::exists(new_dir()));
  EXPECT_TRUE(messages().empty());
}

TEST_F(DataMigration, UnresolvedFoldersAreSkippedWithAWarning) {
  write_file(legacy_dir() / "config.json", "{}");
  // One folder is left unresolved in each call, and each call logs the same warning, so either one
  // missing is enough to skip.
  duz::settings::migrate_legacy_data(std::nullopt, roaming_);
  duz::settings::migrate_legacy_data(new_dir(), std::nullopt);
  EXPECT_FALSE(fs::exists(new_dir()));
  const std::string skip = "WARN data migration: could not resolve the config directories; skipping";
  EXPECT_EQ(messages(), (std::vector<std::string>{skip, skip}));
}

TEST_F(DataMigration, AnEmptyLegacyFolderCreatesAnEmptyNewFolder) {
  // A file outside the known data files counts as nothing to carry, so the folder is reported as
  // empty and this file stays behind.
  write_file(legacy_dir() / "unrelated.txt", "x");
  migrate();
  EXPECT_TRUE(fs::is_directory(new_dir()));
  EXPECT_TRUE(fs::is_empty(new_dir()));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"INFO data migration: legacy directory present but empty; nothing to carry"}));
}

TEST_F(DataMigration, CarriesThePresentFilesInOrder) {
  // Written in the opposite order to the one expected in the log message, which shows that the
  // carrying order does not come from the order of creation. names_in sorts, so only the message
  // proves the order.
  write_file(legacy_dir() / "history.db", "db bytes");
  write_file(legacy_dir() / "config.json", R"({"language":"en"})");
  migrate();
  EXPECT_EQ(names_in(new_dir()), (std::vector<std::string>{"config.json", "history.db"}));
  EXPECT_EQ(read_file(new_dir() / "config.json"), R"({"language":"en"})");
  EXPECT_EQ(read_file(new_dir() / "history.db"), "db bytes");
  EXPECT_EQ(messages(), (std::vector<std::string>{"INFO data migration: carried config.json, history.db from " +
                                                  legacy_dir().string() + " to " + new_dir().string()}));
  EXPECT_EQ(read_file(legacy_dir() / "config.json"), R"({"language":"en"})");  // the legacy folder is untouched
}

TEST_F(DataMigration, AFolderNamedLikeADataFileIsSkipped) {
  // A directory takes the place of a data file here; it is passed over without a warning and the
  // files after it are still carried.
  fs::create_directories(legacy_dir() / "calibration.json");
  write_file(legacy_dir() / "config.json", "{}");
  write_file(legacy_dir() / "history.db-shm", "shm");
  migrate();
  EXPECT_EQ(names_in(new_dir()), (std::vector<std::string>{"config.json", "history.db-shm"}));
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].rfind("INFO data migration: carried config.json, history.db-shm from ", 0), 0u);
}

TEST_F(DataMigration, AFailedJournalCopyTakesTheWholeDatabaseBackAndIsNeverRetried) {
  for (auto name : duz::settings::kLegacyDataFiles) write_file(legacy_dir() / name, std::string(name) + " bytes");
  std::vector<std::string> calls;
  migrate(failing_on("history.db-wal", &calls));

  // The settings stay; the database leaves with its journal so it is never opened without it.
  EXPECT_EQ(names_in(new_dir()), (std::vector<std::string>{"calibration.json", "config.json"}));
  // The list ends at the journal: once that copy fails, history.db-shm is not even tried.
  EXPECT_EQ(calls, (std::vector<std::string>{"config.json", "calibration.json", "history.db", "history.db-wal"}));
  // The expected text is taken from the same error code the copier returns, so the test does not
  // depend on the system's wording.
  const std::string error = std::make_error_code(std::errc::io_error).message();
  EXPECT_EQ(messages(), (std::vector<std::string>{"WARN data migration: copy failed (" + error +
                                                  "); removed the partial database copy (history.db); carried "
                                                  "config.json, calibration.json from " +
                                                  legacy_dir().string() + " to " + new_dir().string()}));

  calls.clear();
  logs_.clear();
  // This copier would fail for no data file, yet it is not called: the new folder left by the
  // first run ends the second one, so the database stays in the legacy folder only.
  migrate(failing_on("none", &calls));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(names_in(new_dir()), (std::vector<std::string>{"calibration.json", "config.json"}));
}

// Which failed copy takes the database back: the database itself or its journal, never the
// shared-memory index, which SQLite builds again from the two.
TEST_F(DataMigration, OnlyTheDatabaseOrItsJournalTakeTheDatabaseBack) {
  const std::string error = std::make_error_code(std::errc::io_error).message();
  struct Row {
    const char* failing;
    std::vector<std::string> left;
    std::vector<std::string> messages;  // each followed by the legacy and the new folder when it ends in "from "
  };
  const std::vector<Row> rows = {
      {"history.db",
       {"calibration.json", "config.json"},
       {"WARN data migration: copy failed (" + error + "); carried config.json, calibration.json from "}},
      {"history.db-wal",
       {"calibration.json", "config.json"},
       {"WARN data migration: copy failed (" + error +
        "); removed the partial database copy (history.db); carried config.json, calibration.json from "}},
      {"history.db-shm",
       {"calibration.json", "config.json", "history.db", "history.db-wal"},
       {"WARN data migration: could not copy history.db-shm (" + error + "); skipped, SQLite rebuilds it",
        "INFO data migration: carried config.json, calibration.json, history.db, history.db-wal from "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failing);
    // Without this the new folder of the previous row would end the migration at once, and the
    // legacy files would not start afresh.
    fs::remove_all(roaming_);
    logs_.clear();
    for (auto name : duz::settings::kLegacyDataFiles) write_file(legacy_dir() / name, std::string(name) + " bytes");
    migrate(failing_on(row.failing));
    EXPECT_EQ(names_in(new_dir()), row.left);
    std::vector<std::string> expected;
    for (const auto& m : row.messages) {
      // The length is checked first because size() is unsigned, and subtracting 5 from a shorter
      // message would wrap around. The warning about the shared-memory index ends in "rebuilds it"
      // and is compared as it stands.
      const bool places = m.size() >= 5 && m.compare(m.size() - 5, 5, "from ") == 0;
      expected.push_back(places ? m + legacy_dir().string() + " to " + new_dir().string() : m);
    }
    EXPECT_EQ(messages(), expected);
    for (const auto& name : row.left) EXPECT_EQ(read_file(new_dir() / name), name + " bytes") << name;
  }
}

TEST_F(DataMigration, ADatabaseCarriedWithoutItsIndexKeepsItsRows) {
  duz::settings::HistoryStore legacy(legacy_dir());
  ASSERT_TRUE(duz::settings::insert_transcript(legacy, "do legado", 2, 1000, std::nullopt, std::nullopt));
  auto holder = duz::settings::open_history_db(legacy);  // keeps the journal and its index in place
  ASSERT_TRUE(holder.has_value());
  // This row is written while holder is open, so it is still in the journal when the files are
  // copied.
  ASSERT_TRUE(duz::settings::insert_transcript(legacy, "ainda no diário", 3, 1000, std::nullopt, std::nullopt));
  ASSERT_TRUE(fs::exists(legacy_dir() / "history.db-shm"));

  migrate(failing_on("history.db-shm"));
  EXPECT_FALSE(fs::exists(new_dir() / "history.db-shm"));
  // Opening the copy makes SQLite rebuild the index from the journal. A total of 1 would mean that
  // the second row was lost with the index.
  auto page = duz::settings::read_history_page(new_dir(), std::nullopt, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->total, 2);
}

TEST_F(DataMigration, AFailedFirstCopyStartsFresh) {
  write_file(legacy_dir() / "config.json", "{}");
  write_file(legacy_dir() / "history.db", "db");
  // config.json comes first in the order, so its failure leaves nothing carried: history.db is not
  // brought over although this copier would have copied it.
  migrate(failing_on("config.json"));
  EXPECT_TRUE(fs::is_empty(new_dir()));  // the cut-short copy is gone too
  const std::string error = std::make_error_code(std::errc::io_error).message();
  EXPECT_EQ(messages(), (std::vector<std::string>{"WARN data migration: copy failed (" + error +
                                                  "); starting with a fresh directory"}));
}

TEST_F(DataMigration, AFolderThatCannotBeCreatedIsReported) {
  write_file(legacy_dir() / "config.json", "{}");
  write_file(roaming_ / "blocker", "a file where a folder should go");
  // The parent of this new folder is a regular file, so creating the folder fails. The legacy
  // folder has to hold a file for the migration to get as far as creating anything.
  duz::settings::migrate_legacy_data(roaming_ / "blocker" / "app", roaming_);
  EXPECT_EQ(messages(), (std::vector<std::string>{"WARN data migration: copy failed (Not a directory); "
                                                  "starting with a fresh directory"}));
}

TEST_F(DataMigration, AnUncheckpointedLegacyDatabaseKeepsItsRows) {
  // A legacy database whose newest rows still sit in its journal, as after a crash.
  duz::settings::HistoryStore legacy(legacy_dir());
  ASSERT_TRUE(duz::settings::insert_transcript(legacy, "do legado", 2, 1000, std::nullopt, std::nullopt));
  auto holder = duz::settings::open_history_db(legacy);  // keeps the journal from being folded in
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(duz::settings::insert_transcript(legacy, "ainda no diário", 3, 1000, std::nullopt, std::nullopt));
  // Guards the setup: with an empty journal the test would pass without showing that the journal
  // is carried along with the database.
  ASSERT_GT(fs::file_size(legacy_dir() / "history.db-wal"), 0u);

  migrate();
  auto page = duz::settings::read_history_page(new_dir(), std::nullopt, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->total, 2);
}

}  // namespace
