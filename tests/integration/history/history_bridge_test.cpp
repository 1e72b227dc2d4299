// The history commands of the program and its start-up migration, driven through the test
// bridge. Rows are laid into "history.db" behind the program's back, as a dictation would have
// stored them. The child runs in a fixed time zone chosen so that its local time is about noon
// now, so that rows of "today", "yesterday" and "the day before" stay on those local days for
// the whole test.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>

#include <gtest/gtest.h>

#include "settings_child.hpp"

namespace duz::testing {
namespace {

constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A zone without daylight saving whose local hour is 12 now (POSIX offsets count west).
int noon_offset_hours() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return utc.tm_hour - 12;
}
std::string noon_zone() {
  int west = noon_offset_hours();
  return std::string("DUZ") + (west < 0 ? "-" : "+") + std::to_string(west < 0 ? -west : west);
}
// "YYYY-MM-DD" of a Unix-millisecond instant in that zone.
std::string noon_zone_date(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000 - std::int64_t{noon_offset_hours()} * 3600);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// A raw connection to a history file, for laying rows out and reading ids.
class RawHistory {
 public:
  explicit RawHistory(const fs::path& file) {
    fs::create_directories(file.parent_path());
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    exec("CREATE TABLE IF NOT EXISTS transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, "
         "text TEXT NOT NULL, word_count INTEGER NOT NULL, duration_ms INTEGER, language TEXT, mode TEXT)");
  }
  ~RawHistory() { sqlite3_close(db_); }
  RawHistory(const RawHistory&) = delete;
  RawHistory& operator=(const RawHistory&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
  }
  // One row; a duration of 0 or less is stored as NULL.
  void insert(std::int64_t created_at, const std::string& text, std::int64_t words, std::int64_t duration_ms) {
    exec("INSERT INTO transcripts (created_at, text, word_count, duration_ms, language, mode) VALUES (" +
         std::to_string(created_at) + ", '" + text + "', " + std::to_string(words) + ", " +
         (duration_ms > 0 ? std::to_string(duration_ms) : std::string("NULL")) + ", 'pt', 'cloud')");
  }
  std::int64_t last_id() const { return sqlite3_last_insert_rowid(db_); }

 private:
  sqlite3* db_ = nullptr;
};

ChildOptions in_noon_zone() {
  ChildOptions options;
  options.env["TZ"] = noon_zone();
  return options;
}

std::vector<std::int64_t> ids_of(const Answer& page) {
  std::vector<std::int64_t> ids;
  if (page) {
    for (const auto& row : (*page)["rows"]) ids.push_back(row["id"].get<std::int64_t>());
  }
  return ids;
}

TEST(HistoryBridge, FirstUseCreatesTheDatabaseAndEmptyAnswers) {
  TempHome home;
  auto child = start_settings_child(home, in_noon_zone());
  ASSERT_TRUE(child);
  const fs::path db = home.app_folder() / "history.db";
  EXPECT_EQ(child->invoke("history_get", "dashboard"), (Json{{"rows", Json::array()}, {"total", 0}}));
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(child->invoke("history_stats", "dashboard"),
            (Json{{"total_words", 0}, {"wpm", nullptr}, {"day_streak", 0}}));
  EXPECT_EQ(child->invoke("history_daily_totals", "dashboard", Json{{"days", 7}}), Json::array());
  // A deleted file comes back empty at the next command.
  for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) fs::remove(home.app_folder() / name);
  EXPECT_EQ(child->invoke("history_get", "main", Json{{"limit", 5}}), (Json{{"rows", Json::array()}, {"total", 0}}));
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(child->invoke("history_daily_totals", "dashboard").error(),
            "invalid args `days` for command `history_daily_totals`: command history_daily_totals missing required "
            "key days");
  EXPECT_EQ(child->stop(), 0);
}

TEST(HistoryBridge, ClampsStatisticsAndDailyTotalsOverStoredRows) {
  TempHome home;
  const std::int64_t now = now_ms();
  {
    RawHistory raw(home.app_folder() / "history.db");
    raw.insert(now - 2 * kDayMs, "anteontem", 1, 0);
    raw.insert(now - kDayMs, "ontem", 5, 0);
    raw.insert(now - 60'000, "dez palavras", 10, 60'000);  // 10 words a minute
    raw.insert(now - 30'000, "cem palavras", 100, 30'000);  // 200 words a minute
  }
  auto child = start_settings_child(home, in_noon_zone());
  ASSERT_TRUE(child);
  const std::string d = "dashboard";
  struct Page {
    Json args;
    std::vector<std::int64_t> ids;
  };
  const Page pages[] = {
      {Json::object(), {4, 3, 2, 1}},
      {Json{{"limit", 0}}, {4}},
      {Json{{"limit", -5}}, {4}},
      {Json{{"limit", 1000}}, {4, 3, 2, 1}},
      {Json{{"limit", 2}, {"offset", -10}}, {4, 3}},
      {Json{{"limit", 2}, {"offset", 3}}, {1}},
  };
  for (const auto& p : pages) {
    auto page = child->invoke("history_get", d, p.args);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids_of(page), p.ids) << p.args.dump();
    EXPECT_EQ((*page)["total"], 4) << p.args.dump();
  }
  auto newest = (*child->invoke("history_get", d, Json{{"limit", 1}}))["rows"][0];
  EXPECT_EQ(newest.dump(), Json({{"id", 4}, {"created_at", now - 30'000}, {"text", "cem palavras"}, {"word_count", 100},
                                 {"duration_ms", 30'000}, {"language", "pt"}, {"mode", "cloud"}})
                               .dump());
  EXPECT_EQ(child->invoke("history_stats", d), (Json{{"total_words", 116}, {"wpm", 105.0}, {"day_streak", 3}}));
  EXPECT_EQ(child->invoke("history_daily_totals", d, Json{{"days", 7}}),
            (Json::array({Json{{"day", noon_zone_date(now - 2 * kDayMs)}, {"words", 1}},
                          Json{{"day", noon_zone_date(now - kDayMs)}, {"words", 5}},
                          Json{{"day", noon_zone_date(now)}, {"words", 110}}})));
  EXPECT_EQ(child->invoke("history_daily_totals", d, Json{{"days", 0}}),
            (Json::array({Json{{"day", noon_zone_date(now)}, {"words", 110}}})));
  // Without a row today the streak is over, whatever the days before hold.
  RawHistory(home.app_folder() / "history.db").exec("DELETE FROM transcripts WHERE id > 2");
  EXPECT_EQ(child->invoke("history_stats", d), (Json{{"total_words", 6}, {"wpm", nullptr}, {"day_streak", 0}}));
  EXPECT_EQ(child->stop(), 0);
}

TEST(HistoryBridge, ClearAnnouncesHistoryChangedAndIdsKeepGrowing) {
  TempHome home;
  const fs::path db = home.app_folder() / "history.db";
  {
    RawHistory raw(db);
    for (int i = 0; i < 3; ++i) raw.insert(now_ms() - i * 1000, "linha", 1, 1000);
  }
  auto child = start_settings_child(home, in_noon_zone());
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->wait_event("history:changed", std::chrono::milliseconds(20)));
  EXPECT_EQ(child->invoke("history_clear", "main"), Json(nullptr));
  auto changed = child->wait_event("history:changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->payload, Json(nullptr));
  EXPECT_FALSE(changed->to) << "every window hears it";
  EXPECT_EQ(child->invoke("history_get", "dashboard"), (Json{{"rows", Json::array()}, {"total", 0}}));
  std::int64_t next_id = 0;
  {
    RawHistory raw(db);
    raw.insert(now_ms(), "depois", 1, 1000);
    next_id = raw.last_id();
  }
  EXPECT_GT(next_id, 3);
  EXPECT_EQ(ids_of(child->invoke("history_get", "dashboard")), std::vector<std::int64_t>{next_id});
  EXPECT_EQ(child->stop(), 0);
}

TEST(HistoryBridge, StartUpCarriesTheLegacyFolderOnce) {
  TempHome home;
  write_text(home.legacy_folder() / "config.json", R"({"language":"en","hotkey":"AltGr"})");
  {
    RawHistory raw(home.legacy_folder() / "history.db");
    raw.insert(now_ms(), "de antes", 2, 1000);
  }
  fs::create_directories(home.legacy_folder() / "calibration.json");  // a folder: skipped
  auto child = start_settings_child(home, in_noon_zone());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->invoke("get_config", "dashboard")->at("language"), "en");
  EXPECT_EQ(child->invoke("get_config", "dashboard")->at("hotkey"), "AltRight");
  EXPECT_EQ((*child->invoke("history_get", "dashboard"))["total"], 1);
  EXPECT_EQ(child->stop(), 0);
  EXPECT_NE(child->stderr_text().find("data migration: carried config.json, history.db from " +
                                      home.legacy_folder().string() + " to " + home.app_folder().string()),
            std::string::npos)
      << child->stderr_text();
  EXPECT_FALSE(fs::exists(home.app_folder() / "calibration.json"));

  // The own folder exists now: the next start carries nothing, even a changed legacy file.
  write_text(home.legacy_folder() / "config.json", R"({"language":"fr"})");
  child = start_settings_child(home, in_noon_zone());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->invoke("get_config", "dashboard")->at("language"), "en");
  EXPECT_EQ(child->stop(), 0);
  EXPECT_EQ(child->stderr_text().find("data migration"), std::string::npos) << child->stderr_text();
}

TEST(HistoryBridge, AnotherProgramHoldingTheDatabaseLockedCostsOneBusyTimeoutAndNoOtherCommandWaits) {
  TempHome home;
  const fs::path db = home.app_folder() / "history.db";
  {
    RawHistory raw(db);
    raw.insert(now_ms(), "antes", 1, 0);
    raw.exec("PRAGMA journal_mode=WAL");
  }
  auto child = start_settings_child(home, in_noon_zone());
  ASSERT_TRUE(child);
  ASSERT_EQ((*child->invoke("history_get", "dashboard"))["total"], 1);

  // An exclusive locking mode keeps the lock after the first transaction, until closed.
  RawHistory holder(db);
  holder.exec("PRAGMA locking_mode=EXCLUSIVE");
  holder.exec("BEGIN EXCLUSIVE");
  holder.exec("COMMIT");

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::atomic<bool> answered{false};
  auto locked = std::async(std::launch::async, [&] {
    auto answer = child->invoke("history_stats", "dashboard");
    answered = true;
    return std::make_pair(answer, Clock::now() - started);
  });
  // Meanwhile the rest of the program answers as usual (a frozen loop would hold a call for
  // the whole busy time-out; a loaded machine may delay one now and then).
  std::vector<std::chrono::nanoseconds> times;
  while (!answered) {
    const auto sent = Clock::now();
    ASSERT_TRUE(child->invoke("get_config", "dashboard"));
    times.push_back(Clock::now() - sent);
  }
  std::sort(times.begin(), times.end());
  const int calls = static_cast<int>(times.size());
  auto [answer, took] = locked.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "database is locked");
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  ASSERT_GT(calls, 10);
  EXPECT_LT(times[times.size() / 2], std::chrono::milliseconds(50));
  EXPECT_LT(times.back(), std::chrono::milliseconds(500));
  EXPECT_EQ(child->stop(), 0);
}

}  // namespace
}  // namespace duz::testing
