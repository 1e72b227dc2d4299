#pragma once
// The transcript history: "history.db" in the application data folder, one table of stored
// dictations, the newest-text read that paste-last uses, and the four history commands of
// the dashboard (paging, statistics, per-day totals, clear).
//
// No connection outlives an operation: each one opens the file, runs the idempotent schema,
// does its work and closes. Separate operations may run on separate threads at once; the
// write-ahead journal lets readers proceed beside one writer, and a connection that meets a
// lock waits up to the busy time-out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "util/clock.hpp"
#include "util/json.hpp"

struct sqlite3;

namespace duz::settings {

inline constexpr std::string_view kHistoryTarget = "vozozivorize_dod::history";
inline constexpr std::string_view kHistoryFileName = "history.db";
inline constexpr std::chrono::milliseconds kHistoryBusyTimeout{5000};

// Where the history lives and what its operations read: the data folder, the clock that
// stamps new rows and that SQLite's 'now' follows, and how long a connection waits for a
// lock that another connection holds. A bare data folder converts to the usual store.
struct HistoryStore {
  HistoryStore(std::filesystem::path data_dir)  // implicit: a bare folder is the common case
      : data_dir(std::move(data_dir)) {}
  HistoryStore(std::filesystem::path data_dir, std::shared_ptr<Clock> clock,
               std::chrono::milliseconds busy_timeout = kHistoryBusyTimeout)
      : data_dir(std::move(data_dir)), clock(std::move(clock)), busy_timeout(busy_timeout) {}

  std::filesystem::path data_dir;
  std::shared_ptr<Clock> clock = system_clock();
  std::chrono::milliseconds busy_timeout = kHistoryBusyTimeout;
};

// A failure the database layer reported: SQLite's result code and its message, or one of
// the layer's own conditions (code 0).
struct HistoryDbError {
  int code = 0;
  std::string message;
};
// The display text of a database failure: SQLite's own message, or the layer's text.
std::string history_error_to_string(HistoryDbError error);

// When a connection stops waiting for locks: one instant for all its statements.
struct HistoryBusyDeadline;

// One open connection, closed when it goes out of scope. Not to be shared between threads.
class HistoryConnection {
 public:
  explicit HistoryConnection(sqlite3* db);
  HistoryConnection(HistoryConnection&& other) noexcept;
  HistoryConnection& operator=(HistoryConnection&& other) noexcept;
  HistoryConnection(const HistoryConnection&) = delete;
  HistoryConnection& operator=(const HistoryConnection&) = delete;
  ~HistoryConnection();

  sqlite3* get() const { return db_; }
  // Waits for locks end `timeout` after this call, summed over every statement that follows.
  void bound_busy_waits(std::chrono::milliseconds timeout);
  bool busy_time_left() const;

 private:
  sqlite3* db_;
  std::unique_ptr<HistoryBusyDeadline> busy_;
};

// Creates the folder when missing, opens "history.db" (read-write, create, URI names, no
// internal mutex) and runs the schema batch. The connection waits for locks that another
// connection holds at most the store's busy time-out in all, from the opening on, so that a
// whole operation fails with "database is locked" once that time has passed however many
// statements it runs.
tl::expected<HistoryConnection, std::string> open_history_db(const HistoryStore& store);

struct TranscriptRow {
  std::int64_t id = 0;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::string text;
  std::int64_t word_count = 0;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> language;
  std::optional<std::string> mode;
};

struct HistoryPage {
  std::vector<TranscriptRow> rows;  // newest first
  std::int64_t total = 0;           // rows in the whole table
};

struct HistoryStats {
  std::int64_t total_words = 0;
  std::optional<double> wpm;  // mean of each transcript's own rate; none without durations
  std::uint64_t day_streak = 0;
};

struct DailyTotal {
  std::string day;  // local calendar date, "YYYY-MM-DD"
  std::int64_t words = 0;
};

json::Json to_json(const TranscriptRow& row);
json::Json to_json(const HistoryPage& page);
json::Json to_json(const HistoryStats& stats);
json::Json to_json(const std::vector<DailyTotal>& totals);

// Stores one dictation, stamped with the store clock's wall time in Unix milliseconds.
tl::expected<void, std::string> insert_transcript(const HistoryStore& store, std::string_view text,
                                                  std::int64_t word_count, std::optional<std::int64_t> duration_ms,
                                                  std::optional<std::string> language,
                                                  std::optional<std::string> mode);

// The transcript clean-up filter the newest text passes through; an empty result means that
// nothing usable is left. Plain functions taking a string or a string view fit.
using TranscriptFilter = std::function<std::string(const std::string&)>;

// The newest stored transcript, cleaned by `filter`; none for an empty table or when the
// filter empties the newest row (older rows are not consulted). An empty `filter` passes
// the stored text through unchanged.
tl::expected<std::optional<std::string>, std::string> last_transcript_text(const HistoryStore& store,
                                                                           const TranscriptFilter& filter);

inline constexpr std::int64_t kDefaultPageSize = 50;
inline constexpr std::int64_t kMaxPageSize = 200;
inline constexpr std::int64_t kMaxTotalDays = 366;

// Typed forms of the commands below.
tl::expected<HistoryPage, std::string> read_history_page(const HistoryStore& store, std::optional<std::int64_t> limit,
                                                         std::optional<std::int64_t> offset);
tl::expected<HistoryStats, std::string> read_history_stats(const HistoryStore& store);
tl::expected<std::vector<DailyTotal>, std::string> read_daily_totals(const HistoryStore& store, std::int64_t days);

// Command bodies, given their extracted arguments.
// "history_get": limit 1..200 (50 when absent), offset 0 or more.
tl::expected<json::Json, std::string> history_get(const HistoryStore& store, std::optional<std::int64_t> limit,
                                                  std::optional<std::int64_t> offset);
// "history_stats": total words, words per minute and the day streak ending today.
tl::expected<json::Json, std::string> history_stats(const HistoryStore& store);
// "history_daily_totals": words per local day over the last `days` days (1..366), oldest first.
tl::expected<json::Json, std::string> history_daily_totals(const HistoryStore& store, std::int64_t days);
// "history_clear": deletes every row, then compacts the file and truncates the journal.
// `emit_changed` ("history:changed") runs once the rows are gone, also when the compaction
// then fails, since the pages must stop showing deleted rows; the failure is still answered.
tl::expected<json::Json, std::string> history_clear(const HistoryStore& store,
                                                    const std::function<void()>& emit_changed);

}  // namespace duz::settings
