/*
 * Exercises the transcript history functions on a real SQLite database in a temporary folder, with
 * a fake clock deciding what time it is. The fixture's store points at a folder that does not
 * exist yet, so the first operation on it has to create the folder, the file and the table.
 * insert_at moves the clock to a row's time and back to today_, which keeps streaks and daily
 * windows counted from one fixed day. get, stats and totals turn an answer or its error into one
 * string for exact comparison, while RawDb arranges or inspects the file directly. Expected days
 * are local ones and rely on the fixed time zone.
 */
#include "settings/history.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using duz::WallTime;
using duz::json::dump;
using duz::settings::HistoryStore;
using duz::test::local_date;
using duz::test::local_time;
using duz::test::RawDb;

// Stands in for the cleaning filter where a test only cares whether a row is found.
std::string identity(const std::string& text) { return text; }

class History : public ::testing::Test {
 protected:
  History()
      : tmp_("duz-history"),
        clock_(std::make_shared<duz::FakeClock>()),
        store_(tmp_.path() / "config" / "app", clock_) {
    clock_->set_wall(today_);
  }

  // Stores a row as if dictated at `when`; "now" stays at `today_`.
  void insert_at(WallTime when, std::int64_t words, std::optional<std::int64_t> duration_ms = std::nullopt,
                 std::string text = "olá mundo") {
    clock_->set_wall(when);
    auto done = duz::settings::insert_transcript(store_, text, words, duration_ms, std::string("pt"), std::string("cloud"));
    // Set back before the assertion, because a failed ASSERT returns from this helper at once and
    // would leave the clock at the row's time. It ends only the helper, not the test that called
    // it.
    clock_->set_wall(today_);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::string get(std::optional<std::int64_t> limit = std::nullopt, std::optional<std::int64_t> offset = std::nullopt) {
    auto page = duz::settings::history_get(store_, limit, offset);
    return page ? dump(*page) : "error: " + page.error();
  }
  std::string stats() {
    auto answer = duz::settings::history_stats(store_);
    return answer ? dump(*answer) : "error: " + answer.error();
  }
  std::string totals(std::int64_t days) {
    auto answer = duz::settings::history_daily_totals(store_, days);
    return answer ? dump(*answer) : "error: " + answer.error();
  }
  std::uint64_t streak() {
    auto answer = duz::settings::read_history_stats(store_);
    // An EXPECT with a fallback of 0, since the fatal ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? answer->day_streak : 0;
  }
  fs::path db_file() const { return store_.data_dir / "history.db"; }

  // Thursday 5 March 2026, 10:00 local time (13:00 UTC).
  const WallTime today_ = local_time(2026, 3, 5, 10, 0);
  duz::test::TempDir tmp_;
  // Shared with store_, so moving this clock changes the creation time of rows inserted later and
  // the day that counts as today.
  std::shared_ptr<duz::FakeClock> clock_;
  HistoryStore store_;
};

TEST_F(History, FirstUseCreatesFolderFileTableAndIndexAndDeletingTheFileIsHarmless) {
  ASSERT_FALSE(fs::exists(store_.data_dir));
  // A read is enough to create everything. The answer has two layers: the outer one says whether
  // the database could be used, the inner one is empty when there is no transcript.
  auto newest = duz::settings::last_transcript_text(store_, identity);
  ASSERT_TRUE(newest.has_value()) << newest.error();
  EXPECT_FALSE(newest->has_value());
  ASSERT_TRUE(fs::is_regular_file(db_file()));
  {
    RawDb raw(db_file());
    EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "idx_transcripts_created_at,transcripts");
    EXPECT_EQ(raw.scalar("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, ',') "
                         "FROM pragma_table_info('transcripts')"),
              "id INTEGER 0 1,created_at INTEGER 1 0,text TEXT 1 0,word_count INTEGER 1 0,"
              "duration_ms INTEGER 0 0,language TEXT 0 0,mode TEXT 0 0");
    // Column 1 of the table is created_at, so this checks that the index runs in descending order,
    // newest first.
    EXPECT_EQ(raw.scalar("SELECT \"desc\" FROM pragma_index_xinfo('idx_transcripts_created_at') WHERE cid = 1"), "1");
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  }

  insert_at(today_, 2);
  // The journal and its index go too, so nothing of the old database is left beside the new one.
  // Removing a name that is already gone is no error. The next read finds no file and starts again
  // with an empty table, without the row just inserted.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store_.data_dir / (std::string("history.db") + suffix));
  EXPECT_EQ(get(), R"({"rows":[],"total":0})");
  EXPECT_TRUE(fs::is_regular_file(db_file()));
}

TEST_F(History, EmptyTableAnswers) {
  EXPECT_EQ(get(), R"({"rows":[],"total":0})");
  EXPECT_EQ(stats(), R"({"total_words":0,"wpm":null,"day_streak":0})");
  EXPECT_EQ(totals(7), "[]");
}

TEST_F(History, RowsReadBackNewestFirstWithAbsentFieldsAsNull) {
  // The extra 456 microseconds are dropped: creation times are kept in whole milliseconds, so the
  // row reads back as 1772700000123.
  clock_->set_wall(WallTime(std::chrono::milliseconds(1'772'700'000'123)) + 456us);
  ASSERT_TRUE(duz::settings::insert_transcript(store_, "primeiro", 1, std::nullopt, std::nullopt, std::nullopt));
  clock_->set_wall(WallTime(std::chrono::milliseconds(1'772'700'005'000)));
  // An empty language is a value and reads back as "", whereas an absent one in the first row
  // reads back as null.
  ASSERT_TRUE(duz::settings::insert_transcript(store_, "segundo texto", 2, 1500, std::string(""), std::string("local")));
  EXPECT_EQ(get(),
            R"({"rows":[)"
            R"({"id":2,"created_at":1772700005000,"text":"segundo texto","word_count":2,"duration_ms":1500,"language":"","mode":"local"},)"
            R"({"id":1,"created_at":1772700000123,"text":"primeiro","word_count":1,"duration_ms":null,"language":null,"mode":null}],)"
            R"("total":2})");
}

TEST_F(History, PagingClampsLimitAndOffset) {
  // Run first so that the table exists before the raw connection inserts into it.
  EXPECT_EQ(get(), R"({"rows":[],"total":0})");
  {
    RawDb raw(db_file());  // ids 1..205 in one transaction, each a minute newer than the last
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
             "INSERT INTO transcripts (id, created_at, text, word_count) "
             "SELECT i, 1772000000000 + i * 60000, 'linha', 1 FROM n");
  }
  struct Case {
    std::optional<std::int64_t> limit, offset;
    std::size_t rows;
    std::int64_t first_id;
  };
  // Row 205 is the newest. An absent limit gives 50 rows, anything below 1 gives one and anything
  // above 200 gives 200; a negative offset counts as 0. Offset 10 therefore starts at id 205 - 10
  // = 195, and offset 200 leaves ids 5 down to 1, five rows even with a limit of 50.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 50, 205},
      {0, std::nullopt, 1, 205},
      {-5, std::nullopt, 1, 205},
      {1000, std::nullopt, 200, 205},
      {200, 0, 200, 205},
      {3, -10, 3, 205},
      {3, 10, 3, 195},
      {50, 200, 5, 5},
      {50, 205, 0, 0},
  };
  for (const auto& c : cases) {
    auto page = duz::settings::read_history_page(store_, c.limit, c.offset);
    ASSERT_TRUE(page.has_value()) << page.error();
    // The total counts the whole table whatever the page, even for the page past the end that has
    // no rows.
    EXPECT_EQ(page->total, 205);
    ASSERT_EQ(page->rows.size(), c.rows) << c.limit.value_or(-99) << "/" << c.offset.value_or(-99);
    if (c.rows > 0) {
      EXPECT_EQ(page->rows.front().id, c.first_id);
    }
    EXPECT_TRUE(std::is_sorted(page->rows.begin(), page->rows.end(),
                               [](const auto& a, const auto& b) { return a.created_at > b.created_at; }));
  }
}

TEST_F(History, InsertBeforeTheEpochFailsAndWritesNothing) {
  // Creation times count milliseconds from the epoch; a clock set before it is refused instead of
  // being stored as a negative number.
  clock_->set_wall(WallTime{} - 1s);
  auto done = duz::settings::insert_transcript(store_, "antes", 1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "system clock before unix epoch: second time provided was later than self");
  clock_->set_wall(today_);
  EXPECT_EQ(get(), R"({"rows":[],"total":0})");
}

TEST_F(History, LastTranscriptIsTheNewestRowCleaned) {
  std::vector<std::string> seen;
  // Records each text it is given, so the final check can show which rows were read, and not only
  // what was answered.
  auto filter = [&seen](const std::string& text) {
    seen.push_back(text);
    return text == "[música]" ? std::string() : "limpo: " + text;
  };
  insert_at(today_ - 2min, 1, std::nullopt, "antigo");
  insert_at(today_ - 1min, 2, std::nullopt, "mais novo");
  auto newest = duz::settings::last_transcript_text(store_, filter);
  ASSERT_TRUE(newest.has_value()) << newest.error();
  EXPECT_EQ(newest->value_or("<none>"), "limpo: mais novo");

  // A newest row that the filter empties gives none; the older usable row is not consulted.
  insert_at(today_, 1, std::nullopt, "[música]");
  newest = duz::settings::last_transcript_text(store_, filter);
  ASSERT_TRUE(newest.has_value()) << newest.error();
  EXPECT_FALSE(newest->has_value());
  // One text for each call: the filter sees only the newest row, so "antigo" never reaches it and
  // "mais novo" is not tried again after the emptied row.
  EXPECT_EQ(seen, (std::vector<std::string>{"mais novo", "[música]"}));
}

TEST_F(History, WordsPerMinuteIsTheMeanOfEachTranscriptsRate) {
  insert_at(today_, 10, 60000);   // 10 per minute
  insert_at(today_, 100, 30000);  // 200 per minute
  insert_at(today_, 7, 0);        // counted in the words, not in the rate
  insert_at(today_, 5);           // no duration
  // The rate is (10 + 200) / 2 = 105, so each transcript weighs the same however long it is.
  // Dividing all timed words by all timed minutes would give 110 / 1.5, about 73. The words of all
  // four rows are summed: 10 + 100 + 7 + 5 = 122.
  EXPECT_EQ(stats(), R"({"total_words":122,"wpm":105.0,"day_streak":1})");
}

TEST_F(History, WordsPerMinuteIsNullWithoutAPositiveDuration) {
  insert_at(today_, 3, 0);
  insert_at(today_, 4);
  EXPECT_EQ(stats(), R"({"total_words":7,"wpm":null,"day_streak":1})");
}

TEST_F(History, DayStreakCountsConsecutiveLocalDaysEndingToday) {
  struct Case {
    std::vector<int> days_ago;
    std::uint64_t streak;
  };
  // The count starts today and stops at the first day without a row: {1, 2} gives 0 because today
  // is empty, and {0, 2, 3} gives 1 because yesterday is. Two rows on one day count once, so {0,
  // 0, 1} gives 2.
  const Case cases[] = {
      {{0, 1, 2}, 3},  {{1, 2}, 0},       {{0, 2, 3}, 1}, {{0}, 1},
      {{0, 0, 1}, 2},  {{0, 1, 2, 4}, 3}, {{}, 0},
      {{0, 1, 2, 3, 4, 5, 6}, 7},  // back over the start of March into February
  };
  for (const auto& c : cases) {
    // Each case needs an empty table, or rows of earlier cases would fill its gaps. No callback is
    // passed, which the function accepts.
    ASSERT_TRUE(duz::settings::history_clear(store_, nullptr).has_value());
    // For n = 6 the day is -1, which local_time normalises to 27 February. At 18:00 the row for
    // today lies later than the clock's 10:00 and still counts as today.
    for (int n : c.days_ago) insert_at(local_time(2026, 3, 5 - n, 18), 1);
    EXPECT_EQ(streak(), c.streak) << ::testing::PrintToString(c.days_ago);
  }
}

TEST_F(History, LocalMidnightSplitsDaysAlikeForTotalsAndStreak) {
  // 23:59:59.999 local on 4 March is already 5 March in UTC; both rows are local days apart.
  insert_at(local_time(2026, 3, 4, 23, 59, 59) + 999ms, 3);
  insert_at(local_time(2026, 3, 5, 0, 0, 0), 4);
  // Grouped by UTC day, both rows would fall on 5 March and give one total of 7 and a streak of 1.
  EXPECT_EQ(totals(7), R"([{"day":"2026-03-04","words":3},{"day":"2026-03-05","words":4}])");
  EXPECT_EQ(streak(), 2u);
}

TEST_F(History, DailyTotalsAreAscendingLocalDaysSummed) {
  // Inserted out of date order, so the ascending result cannot come from the order of insertion. 4
  // March has no rows and is left out of the answer instead of being listed with 0.
  insert_at(local_time(2026, 3, 5, 9), 5);
  insert_at(local_time(2026, 3, 3, 8), 2);
  insert_at(local_time(2026, 3, 5, 7), 6);
  insert_at(local_time(2026, 3, 3, 21, 30), 1);  // 00:30 UTC on 4 March, still 3 March here
  EXPECT_EQ(totals(7), R"([{"day":"2026-03-03","words":3},{"day":"2026-03-05","words":11}])");
}

TEST_F(History, DailyTotalsWindowIsClampedTo1Through366Days) {
  // Each row has its own power of two as its word count, so a number in the result identifies the
  // row it came from.
  insert_at(local_time(2026, 3, 5 + 2), 1);    // dated after today: always at the end
  insert_at(local_time(2026, 3, 5), 2);        // today
  insert_at(local_time(2026, 3, 5 - 1), 4);    // yesterday
  insert_at(local_time(2026, 3, 5 - 6), 8);    // six days before
  insert_at(local_time(2026, 3, 5 - 365), 16);
  insert_at(local_time(2026, 3, 5 - 366), 32);
  auto day = [](int offset) { return local_date(local_time(2026, 3, 5 + offset)); };
  auto words = [&](std::int64_t days) {
    auto answer = duz::settings::read_daily_totals(store_, days);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    std::string out;
    // On a failed read the empty list keeps the helper going; the failure has already been
    // recorded above.
    for (const auto& t : answer.value_or(std::vector<duz::settings::DailyTotal>{})) {
      out += t.day + "=" + std::to_string(t.words) + " ";
    }
    return out;
  };
  const std::string today_and_after = day(0) + "=2 " + day(2) + "=1 ";
  EXPECT_EQ(words(1), today_and_after);
  EXPECT_EQ(words(0), today_and_after);
  EXPECT_EQ(words(-3), today_and_after);
  // The window includes today, so 7 days reach back to today - 6.
  EXPECT_EQ(words(7), day(-6) + "=8 " + day(-1) + "=4 " + today_and_after);
  // 1000 is cut to 366 days, which reach back to today - 365; the row one day older, with 32
  // words, stays out.
  EXPECT_EQ(words(1000), day(-365) + "=16 " + day(-6) + "=8 " + day(-1) + "=4 " + today_and_after);
  EXPECT_EQ(words(366), words(1000));
}

TEST_F(History, ClearEmptiesTheTableEmitsChangedAndIdsKeepGrowing) {
  insert_at(today_, 1);
  insert_at(today_, 2);
  int emitted = 0;
  auto cleared = duz::settings::history_clear(store_, [&emitted] { ++emitted; });
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(dump(*cleared), "null");
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(get(), R"({"rows":[],"total":0})");

  insert_at(today_, 3);
  auto page = duz::settings::read_history_page(store_, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->rows.size(), 1u);
  // The two cleared rows had ids 1 and 2, and clearing does not start the numbering again.
  EXPECT_EQ(page->rows[0].id, 3);
}

TEST_F(History, ClearWhoseCompactionFailsStillEmitsAndAnswersTheError) {
  insert_at(today_, 1);
  insert_at(today_, 2);
  // Damage a page of another table: deleting the transcripts never reads it, rebuilding the
  // file does.
  std::int64_t root = 0, page_size = 0;
  {
    RawDb raw(db_file());
    // The table is filled with 40 blobs of 600 bytes, 24000 bytes in all, so its rows cannot be
    // squeezed into one small page.
    raw.exec("CREATE TABLE other (x); "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
             "INSERT INTO other SELECT randomblob(600) FROM n;");
    // Moves the table's pages from the journal into the main file and empties the journal.
    // Otherwise a good copy of the page in the journal could be read in place of the bytes damaged
    // below.
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    root = std::stoll(raw.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'other'"));
    page_size = std::stoll(raw.scalar("PRAGMA page_size"));
  }
  {
    std::fstream file(db_file(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page 5 of 4096 bytes, for example, starts at byte 16384. The
    // raw connection is closed by now, so the bytes are overwritten behind no open handle of this
    // test.
    file.seekp((root - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  duz::log::ScopedLogCapture logs;
  int emitted = 0;
  auto cleared = duz::settings::history_clear(store_, [&emitted] { ++emitted; });
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(), "database disk image is malformed");
  // The rows were already deleted when compacting failed, so listeners still have to hear of the
  // change although the caller gets an error.
  EXPECT_EQ(emitted, 1);
  EXPECT_TRUE(logs.contains("history cleared, but compacting the file failed: database disk image is malformed",
                            duz::log::Level::Warn));
  EXPECT_EQ(get(), R"({"rows":[],"total":0})");
}

TEST_F(History, ClearIgnoresAFailingNotification) {
  insert_at(today_, 1);
  // An exception from the callback stays inside history_clear, and the answer is still a success
  // because the table was cleared.
  auto cleared = duz::settings::history_clear(store_, [] { throw std::runtime_error("no window"); });
  EXPECT_TRUE(cleared.has_value());
}

TEST_F(History, ADamagedCellReadsAsItsColumnsDefaultAndTheOtherRowsAreAnswered) {
  insert_at(today_, 3, 60000);
  {
    RawDb raw(db_file());
    // Column affinity turns most values into the declared type; a blob, a non-numeric text
    // and a float too large for an integer stay as they are.
    raw.exec("INSERT INTO transcripts (created_at, text, word_count) VALUES (1772700000001, x'00ff', 1)");
    raw.exec("INSERT INTO transcripts (created_at, text, word_count, duration_ms) VALUES "
             "(1772700000000, 'x', 'many', 'long')");
    raw.exec("INSERT INTO transcripts (created_at, text, word_count) VALUES (1e300, 'far', 2)");
  }
  auto page = duz::settings::read_history_page(store_, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->total, 4);
  std::vector<std::string> texts;
  for (const auto& row : page->rows) texts.push_back(row.text);
  // Sorted so that the check covers which texts come back and not where the damaged row is placed.
  // The blob is the one read as an empty text.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"", "far", "olá mundo", "x"}));
  for (const auto& row : page->rows) {
    if (row.text == "x") {
      EXPECT_EQ(row.word_count, 0);
      EXPECT_EQ(row.duration_ms, std::nullopt);
    }
    if (row.text == "far") {
      EXPECT_EQ(row.created_at, 0);
    }
  }
  // The damaged word count counts as 0, the damaged duration as none.
  EXPECT_EQ(stats(), R"({"total_words":6,"wpm":3.0,"day_streak":1})");
  auto days = duz::settings::read_daily_totals(store_, 366);
  ASSERT_TRUE(days.has_value()) << days.error();
  std::int64_t words = 0;
  for (const auto& day : *days) words += day.words;
  // The first row gives 3 words and the row with the blob text 1; the row with the damaged count
  // adds 0.
  EXPECT_EQ(words, 4);  // the row dated 1e300 has no day
}

TEST_F(History, UnusableFolderOrFileFailsEveryOperationAndKeepsTheFile) {
  // The folder's place is taken by a file.
  fs::create_directories(store_.data_dir.parent_path());
  std::ofstream(store_.data_dir) << "x";
  // The error is the system's own text for a folder path whose place is taken by a regular file.
  EXPECT_EQ(get(), "error: Not a directory");
  fs::remove(store_.data_dir);

  // A damaged database: the schema batch fails, and the file is left alone.
  fs::create_directories(store_.data_dir);
  const std::string junk(4096, 'j');
  std::ofstream(db_file(), std::ios::binary) << junk;
  EXPECT_EQ(get(), "error: file is not a database");
  EXPECT_EQ(stats(), "error: file is not a database");
  auto newest = duz::settings::last_transcript_text(store_, identity);
  ASSERT_FALSE(newest.has_value());
  EXPECT_EQ(newest.error(), "file is not a database");
  // The callback fails the test when called: a notification may only follow rows that were really
  // deleted.
  auto cleared = duz::settings::history_clear(store_, [] { ADD_FAILURE() << "nothing was cleared"; });
  EXPECT_FALSE(cleared.has_value());
  // A damaged file is neither replaced nor emptied, so whatever it holds is still there after four
  // failed operations.
  EXPECT_EQ(fs::file_size(db_file()), junk.size());
}

TEST_F(History, PathsTheDatabaseCannotNameAreRefusedBeforeAnythingIsCreated) {
  const fs::path base = tmp_.path();
  struct Case {
    std::string folder;
    std::string error;
  };
  const Case cases[] = {
      {std::string("cut\0here", 8), "invalid path: contains a NUL byte"},
      {"bad\xff", "invalid path " + base.string() + "/bad\xef\xbf\xbd/history.db: not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto page = duz::settings::read_history_page(base / c.folder, std::nullopt, std::nullopt);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), c.error);
  }
  // System calls stop reading a path at the NUL, so "cut" is the folder that would appear if the
  // path were not refused first.
  EXPECT_FALSE(fs::exists(base / "cut"));
  EXPECT_FALSE(fs::exists(base / "bad\xff"));
}

TEST_F(History, ALockedDatabaseFailsAfterTheBusyTimeout) {
  insert_at(today_, 1);
  // Same folder and clock as store_, but it gives up on a lock after 20 ms, which keeps the test
  // short.
  HistoryStore impatient(store_.data_dir, clock_, 20ms);
  RawDb holder(db_file());
  // Takes the write lock at once without changing anything, so the insert below has to wait and
  // then fail.
  holder.exec("BEGIN IMMEDIATE");
  auto done = duz::settings::insert_transcript(impatient, "bloqueado", 1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "database is locked");
  // Readers are not held up by the writer.
  EXPECT_EQ(duz::settings::read_history_page(impatient, std::nullopt, std::nullopt).value().total, 1);
  holder.exec("ROLLBACK");
}

TEST_F(History, ConcurrentWritersAndReadersEachUseTheirOwnConnection) {
  // Guards errors, which all threads append to. They are only compared after every thread has been
  // joined.
  std::mutex mutex;
  std::vector<std::string> errors;
  auto note = [&](const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(error);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (auto done = duz::settings::insert_transcript(store_, "paralelo", 1, 1000, std::nullopt, std::nullopt); !done) {
          note("insert: " + done.error());
        }
        if (auto read = duz::settings::read_history_stats(store_); !read) note("stats: " + read.error());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, std::vector<std::string>{});
  // Four threads insert 20 rows each, one word in 1000 ms: 80 words at 60 per minute. A lost
  // insert would lower the total.
  EXPECT_EQ(stats(), R"({"total_words":80,"wpm":60.0,"day_streak":1})");
}

}  // namespace
