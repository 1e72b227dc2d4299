#include "settings/history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/recovering_mutex.hpp"
#include "util/unicode.hpp"

namespace duz::settings {

namespace {

namespace fs = std::filesystem;
using json::Json;

// Read-write, create, URI file names, no internal mutex: each connection stays on the
// thread that opened it.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr const char* kSchema = R"sql(PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS transcripts (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at  INTEGER NOT NULL,
    text        TEXT    NOT NULL,
    word_count  INTEGER NOT NULL,
    duration_ms INTEGER,
    language    TEXT,
    mode        TEXT
);
CREATE INDEX IF NOT EXISTS idx_transcripts_created_at
    ON transcripts(created_at DESC);)sql";

constexpr int kSchemaAttempts = 3;

constexpr const char* kInsert =
    "INSERT INTO transcripts (created_at, text, word_count, duration_ms, language, mode)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kNewestText = "SELECT text FROM transcripts ORDER BY created_at DESC LIMIT 1";
constexpr const char* kPage =
    "SELECT id, created_at, text, word_count, duration_ms, language, mode\n"
    "FROM transcripts ORDER BY created_at DESC LIMIT ?1 OFFSET ?2";
constexpr const char* kCount = "SELECT COUNT(*) FROM transcripts";
// The sums read a damaged word count (not an integer) as 0 and a damaged duration as absent,
// as the row reader does, so that one such row neither fails nor skews the figures.
#define DUZ_WORDS "(CASE WHEN typeof(word_count) = 'integer' THEN word_count ELSE 0 END)"
constexpr const char* kTotalWords = "SELECT COALESCE(SUM(" DUZ_WORDS "), 0) FROM transcripts";
constexpr const char* kWpm =
    "SELECT AVG(" DUZ_WORDS " * 60000.0 / duration_ms)\n"
    "FROM transcripts WHERE typeof(duration_ms) = 'integer' AND duration_ms > 0";
constexpr const char* kDistinctDates =
    "SELECT DISTINCT date(created_at / 1000, 'unixepoch', 'localtime') AS d\n"
    "FROM transcripts ORDER BY d DESC";
constexpr const char* kDateDaysAgo = "SELECT date('now', 'localtime', ?1)";
constexpr const char* kDailyTotals =
    "SELECT date(created_at / 1000, 'unixepoch', 'localtime') AS d,\n"
    "       SUM(" DUZ_WORDS ") AS words\n"
    "FROM transcripts\n"
    "WHERE date(created_at / 1000, 'unixepoch', 'localtime')\n"
    "      >= date('now', 'localtime', ?1)\n"
    "GROUP BY d\n"
    "ORDER BY d ASC";
#undef DUZ_WORDS
constexpr const char* kClear = "DELETE FROM transcripts";
constexpr const char* kCompact = "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);";

// ---- SQLite's clock -----------------------------------------------------------------------
// 'now' in the date statements (today for the streak and the per-day window) follows the
// store's clock, so that the day arithmetic can be driven by a fake clock. The history's
// connections use a copy of the default file-system layer whose time functions read the
// clock installed for the current thread by the running operation.

thread_local const Clock* t_sql_clock = nullptr;
sqlite3_vfs* g_base_vfs = nullptr;
sqlite3_vfs g_history_vfs{};
constexpr const char* kHistoryVfsName = "duz-history";
// The Julian day of the Unix epoch, in milliseconds.
constexpr sqlite3_int64 kUnixEpochJulianMs = 210866760000000LL;

int history_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  if (t_sql_clock == nullptr) {
    if (g_base_vfs->iVersion >= 2 && g_base_vfs->xCurrentTimeInt64) {
      return g_base_vfs->xCurrentTimeInt64(g_base_vfs, out);
    }
    double days = 0;
    int rc = g_base_vfs->xCurrentTime(g_base_vfs, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
  }
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(t_sql_clock->wall_now().time_since_epoch());
  *out = kUnixEpochJulianMs + static_cast<sqlite3_int64>(since_epoch.count());
  return SQLITE_OK;
}

int history_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  int rc = history_time_int64(vfs, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return rc;
}

// Null when SQLite has no default layer to copy (then connections use SQLite's own clock).
const char* history_vfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    g_base_vfs = sqlite3_vfs_find(nullptr);
    if (g_base_vfs == nullptr) return;
    g_history_vfs = *g_base_vfs;
    g_history_vfs.zName = kHistoryVfsName;
    g_history_vfs.pNext = nullptr;
    g_history_vfs.xCurrentTime = history_time;
    if (g_history_vfs.iVersion >= 2) g_history_vfs.xCurrentTimeInt64 = history_time_int64;
    registered = sqlite3_vfs_register(&g_history_vfs, 0) == SQLITE_OK;
  });
  return registered ? kHistoryVfsName : nullptr;
}

class SqlClockScope {
 public:
  explicit SqlClockScope(const HistoryStore& store) : previous_(t_sql_clock) { t_sql_clock = store.clock.get(); }
  ~SqlClockScope() { t_sql_clock = previous_; }
  SqlClockScope(const SqlClockScope&) = delete;
  SqlClockScope& operator=(const SqlClockScope&) = delete;

 private:
  const Clock* previous_;
};

// ---- statements ---------------------------------------------------------------------------

HistoryDbError db_error(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return {rc, message != nullptr ? message : sqlite3_errstr(rc)};
}

template <typename T>
using DbResult = tl::expected<T, HistoryDbError>;

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A damaged column is logged the first time it is met in the process, not once per row and
// per page load.
void note_bad_cell(const std::string& what) {
  static RecoveringMutex<std::set<std::string>> seen("history bad cells");
  {
    auto logged = seen.lock(kHistoryTarget, "bad cell");
    if (!logged->insert(what).second) return;
  }
  DUZ_WARN(kHistoryTarget, "{}; the value reads as the column's default", what);
}

// One prepared statement. Column reads never convert: a value of another storage class than
// the one asked for reads as the default of its type (see below).
class Statement {
 public:
  static DbResult<Statement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return tl::unexpected(db_error(db, rc));
    }
    return Statement(db, stmt);
  }
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  DbResult<void> bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
  DbResult<void> bind(int index, std::optional<std::int64_t> value) {
    return value ? bind(index, *value) : check(sqlite3_bind_null(stmt_, index));
  }
  DbResult<void> bind(int index, std::string_view value) {
    return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  DbResult<void> bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : check(sqlite3_bind_null(stmt_, index));
  }

  // True when a row is ready, false when the statement is done.
  DbResult<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::unexpected(db_error(db_, rc));
  }
  // The statement must give a row: its absence is an error.
  DbResult<void> step_row() {
    auto row = step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(HistoryDbError{0, "Query returned no rows"});
    return {};
  }

  // A cell of another storage class than its column's (a blob where text belongs, a float
  // where an integer belongs, written by some other program) reads as the column's default,
  // so that one damaged row cannot hide every other row.
  DbResult<std::int64_t> integer(int col) const {
    if (!fits(col, SQLITE_INTEGER, false)) return std::int64_t{0};
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
  }
  DbResult<std::optional<std::int64_t>> optional_integer(int col) const {
    if (!fits(col, SQLITE_INTEGER, true) || is_null(col)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
  }
  DbResult<std::string> text(int col) const {
    if (!fits(col, SQLITE_TEXT, false)) return std::string();
    return column_text(col);
  }
  DbResult<std::optional<std::string>> optional_text(int col) const {
    if (!fits(col, SQLITE_TEXT, true) || is_null(col)) return std::optional<std::string>{};
    return std::optional<std::string>(column_text(col));
  }
  // A float, or NULL; an integer is a float too (AVG gives floats, but be lenient).
  DbResult<std::optional<double>> optional_real(int col) const {
    int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return std::optional<double>{};
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return tl::unexpected(mismatch(col, type));
    return std::optional<double>(sqlite3_column_double(stmt_, col));
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  DbResult<void> check(int rc) const {
    if (rc != SQLITE_OK) return tl::unexpected(db_error(db_, rc));
    return {};
  }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  bool fits(int col, int wanted, bool nullable) const {
    int type = sqlite3_column_type(stmt_, col);
    if (type == wanted || (nullable && type == SQLITE_NULL)) return true;
    note_bad_cell(mismatch(col, type).message);
    return false;
  }
  HistoryDbError mismatch(int col, int type) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return {0, fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type), col,
                           name != nullptr ? name : "")};
  }
  std::string column_text(int col) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int size = sqlite3_column_bytes(stmt_, col);
    return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

DbResult<void> exec_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  HistoryDbError error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return tl::unexpected(std::move(error));
}

tl::unexpected<std::string> fail(HistoryDbError error) { return tl::unexpected(history_error_to_string(std::move(error))); }

DbResult<TranscriptRow> read_transcript_row(const Statement& st) {
  TranscriptRow row;
  auto id = st.integer(0);
  if (!id) return tl::unexpected(id.error());
  auto created_at = st.integer(1);
  if (!created_at) return tl::unexpected(created_at.error());
  auto text = st.text(2);
  if (!text) return tl::unexpected(text.error());
  auto words = st.integer(3);
  if (!words) return tl::unexpected(words.error());
  auto duration = st.optional_integer(4);
  if (!duration) return tl::unexpected(duration.error());
  auto language = st.optional_text(5);
  if (!language) return tl::unexpected(language.error());
  auto mode = st.optional_text(6);
  if (!mode) return tl::unexpected(mode.error());
  row.id = *id;
  row.created_at = *created_at;
  row.text = std::move(*text);
  row.word_count = *words;
  row.duration_ms = *duration;
  row.language = std::move(*language);
  row.mode = std::move(*mode);
  return row;
}

DbResult<std::string> next_history_date(const Statement& st) { return st.text(0); }

DbResult<DailyTotal> read_daily_total_row(const Statement& st) {
  auto day = st.text(0);
  if (!day) return tl::unexpected(day.error());
  auto words = st.integer(1);
  if (!words) return tl::unexpected(words.error());
  return DailyTotal{std::move(*day), *words};
}

// Every row of a statement through `read`; the first failing row fails the whole answer.
template <typename Read>
auto collect(Statement& st, Read read) -> DbResult<std::vector<typename decltype(read(st))::value_type>> {
  std::vector<typename decltype(read(st))::value_type> out;
  for (;;) {
    auto more = st.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    auto item = read(st);
    if (!item) return tl::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

// A statement expected to give one integer in its first column.
DbResult<std::int64_t> query_integer(sqlite3* db, const char* sql) {
  auto st = Statement::prepare(db, sql);
  if (!st) return tl::unexpected(st.error());
  if (auto row = st->step_row(); !row) return tl::unexpected(row.error());
  return st->integer(0);
}

std::string days_ago_modifier(std::int64_t n) { return fmt::format("-{} days", n); }

// The number of consecutive local days, ending today, that hold a stored transcript.
DbResult<std::uint64_t> day_streak(sqlite3* db, const std::vector<std::string>& dates) {
  const std::set<std::string> days(dates.begin(), dates.end());
  std::uint64_t n = 0;
  for (;;) {
    auto st = Statement::prepare(db, kDateDaysAgo);
    if (!st) return tl::unexpected(st.error());
    if (auto bound = st->bind(1, std::string_view(days_ago_modifier(static_cast<std::int64_t>(n)))); !bound) {
      return tl::unexpected(bound.error());
    }
    if (auto row = st->step_row(); !row) return tl::unexpected(row.error());
    auto date = st->text(0);
    if (!date) return tl::unexpected(date.error());
    // An empty set ends at the first query with 0: today must count first.
    if (days.count(*date) == 0) return n;
    ++n;
  }
}

std::int64_t clamp_limit(std::optional<std::int64_t> limit) {
  return limit ? std::clamp<std::int64_t>(*limit, 1, kMaxPageSize) : kDefaultPageSize;
}
std::int64_t clamp_offset(std::optional<std::int64_t> offset) { return offset && *offset > 0 ? *offset : 0; }

}  // namespace

std::string history_error_to_string(HistoryDbError error) { return std::move(error.message); }

// Real time, like SQLite's own busy time-out: the store's clock dates rows and may be a test's
// fake, while a lock held by another process is released in real time.
struct HistoryBusyDeadline {
  std::chrono::steady_clock::time_point deadline;
};

namespace {
int wait_for_lock(void* state, int attempt) {
  const auto& bound = *static_cast<const HistoryBusyDeadline*>(state);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound.deadline -
                                                                          std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Short waits first (a writer's commit is quick), then a steady pace.
  const std::int64_t step = attempt < 5 ? std::int64_t{1} << attempt : 25;
  sqlite3_sleep(static_cast<int>(std::min<std::int64_t>(step, left.count())));
  return 1;
}
}  // namespace

HistoryConnection::HistoryConnection(sqlite3* db) : db_(db) {}

HistoryConnection::HistoryConnection(HistoryConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_(std::move(other.busy_)) {}

HistoryConnection& HistoryConnection::operator=(HistoryConnection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

HistoryConnection::~HistoryConnection() { sqlite3_close(db_); }

void HistoryConnection::bound_busy_waits(std::chrono::milliseconds timeout) {
  if (db_ == nullptr) return;
  busy_ = std::make_unique<HistoryBusyDeadline>(
      HistoryBusyDeadline{std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0))});
  sqlite3_busy_handler(db_, wait_for_lock, busy_.get());
}

bool HistoryConnection::busy_time_left() const {
  return busy_ && std::chrono::steady_clock::now() < busy_->deadline;
}

tl::expected<HistoryConnection, std::string> open_history_db(const HistoryStore& store) {
  // Checked before anything is created: the system calls would cut a name at a NUL byte.
  std::error_code ec;
  fs::path file = store.data_dir / kHistoryFileName;
  // An absolute name can never be read as a "file:" URI with parameters of its own.
  if (fs::path absolute = fs::absolute(file, ec); !ec) file = std::move(absolute);
  const std::string& name = file.native();
  if (name.find('\0') != std::string::npos) {
    return tl::unexpected(std::string("invalid path: contains a NUL byte"));
  }
  if (!unicode::is_valid_utf8(name)) {
    return tl::unexpected(fmt::format("invalid path {}: not UTF-8 text", unicode::sanitize_utf8(name)));
  }

  fs::create_directories(store.data_dir, ec);
  if (ec) return tl::unexpected(ec.message());

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, kOpenFlags, history_vfs());
  HistoryConnection db(raw);
  if (rc != SQLITE_OK) return fail(db_error(raw, rc));
  db.bound_busy_waits(store.busy_timeout);
  // Two first opens of a new file can meet while one of them converts it to the
  // write-ahead journal: the other, already holding a read lock, is told "database is
  // locked" at once instead of waiting out the busy time-out, since neither could go on.
  // Run afresh without that lock, the batch waits for the conversion like for any lock,
  // within what is left of the same time-out (a lock held throughout fails once, not thrice).
  // Once the file is in write-ahead mode the batch needs no lock a writer could hold.
  for (int attempt = 1;; ++attempt) {
    auto schema = exec_batch(raw, kSchema);
    if (schema) break;
    if (schema.error().code != SQLITE_BUSY || attempt == kSchemaAttempts || !db.busy_time_left()) {
      return fail(schema.error());
    }
    sqlite3_sleep(1);
  }
  return db;
}

Json to_json(const TranscriptRow& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["created_at"] = row.created_at;
  out["text"] = row.text;
  out["word_count"] = row.word_count;
  out["duration_ms"] = json::optional(row.duration_ms);
  out["language"] = json::optional(row.language);
  out["mode"] = json::optional(row.mode);
  return out;
}

Json to_json(const HistoryPage& page) {
  Json rows = Json::array();
  for (const auto& row : page.rows) rows.push_back(to_json(row));
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["total"] = page.total;
  return out;
}

Json to_json(const HistoryStats& stats) {
  Json out = Json::object();
  out["total_words"] = stats.total_words;
  out["wpm"] = json::optional(stats.wpm);
  out["day_streak"] = stats.day_streak;
  return out;
}

Json to_json(const std::vector<DailyTotal>& totals) {
  Json out = Json::array();
  for (const auto& total : totals) {
    Json item = Json::object();
    item["day"] = total.day;
    item["words"] = total.words;
    out.push_back(std::move(item));
  }
  return out;
}

tl::expected<void, std::string> insert_transcript(const HistoryStore& store, std::string_view text,
                                                  std::int64_t word_count, std::optional<std::int64_t> duration_ms,
                                                  std::optional<std::string> language,
                                                  std::optional<std::string> mode) {
  SqlClockScope clock_scope(store);
  auto db = open_history_db(store);
  if (!db) return tl::unexpected(db.error());

  const WallTime now = store.clock ? store.clock->wall_now() : system_clock()->wall_now();
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < WallTime::duration::zero()) {
    return tl::unexpected(std::string("system clock before unix epoch: second time provided was later than self"));
  }
  const auto created_at = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

  auto st = Statement::prepare(db->get(), kInsert);
  if (!st) return fail(st.error());
  for (auto bound : {st->bind(1, static_cast<std::int64_t>(created_at)), st->bind(2, text), st->bind(3, word_count),
                     st->bind(4, duration_ms), st->bind(5, language), st->bind(6, mode)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = st->step(); !done) return fail(done.error());
  return {};
}

tl::expected<std::optional<std::string>, std::string> last_transcript_text(const HistoryStore& store,
                                                                           const TranscriptFilter& filter) {
  SqlClockScope clock_scope(store);
  auto db = open_history_db(store);
  if (!db) return tl::unexpected(db.error());
  auto st = Statement::prepare(db->get(), kNewestText);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto text = st->text(0);
  if (!text) return fail(text.error());
  std::string cleaned = filter ? filter(*text) : std::move(*text);
  if (cleaned.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(cleaned));
}

tl::expected<HistoryPage, std::string> read_history_page(const HistoryStore& store, std::optional<std::int64_t> limit,
                                                         std::optional<std::int64_t> offset) {
  const std::int64_t page_size = clamp_limit(limit);
  const std::int64_t start = clamp_offset(offset);
  SqlClockScope clock_scope(store);
  auto db = open_history_db(store);
  if (!db) return tl::unexpected(db.error());

  auto st = Statement::prepare(db->get(), kPage);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, page_size); !b) return fail(b.error());
  if (auto b = st->bind(2, start); !b) return fail(b.error());
  auto rows = collect(*st, read_transcript_row);
  if (!rows) return fail(rows.error());

  auto total = query_integer(db->get(), kCount);
  if (!total) return fail(total.error());
  return HistoryPage{std::move(*rows), *total};
}

tl::expected<HistoryStats, std::string> read_history_stats(const HistoryStore& store) {
  SqlClockScope clock_scope(store);
  auto db = open_history_db(store);
  if (!db) return tl::unexpected(db.error());
  HistoryStats stats;

  auto total = query_integer(db->get(), kTotalWords);
  if (!total) return fail(total.error());
  stats.total_words = *total;

  auto wpm_st = Statement::prepare(db->get(), kWpm);
  if (!wpm_st) return fail(wpm_st.error());
  if (auto row = wpm_st->step_row(); !row) return fail(row.error());
  auto wpm = wpm_st->optional_real(0);
  if (!wpm) return fail(wpm.error());
  stats.wpm = *wpm;

  auto dates_st = Statement::prepare(db->get(), kDistinctDates);
  if (!dates_st) return fail(dates_st.error());
  auto dates = collect(*dates_st, next_history_date);
  if (!dates) return fail(dates.error());

  auto streak = day_streak(db->get(), *dates);
  if (!streak) return fail(streak.error());
  stats.day_streak = *streak;
  return stats;
}

tl::expected<std::vector<DailyTotal>, std::string> read_daily_totals(const HistoryStore& store, std::int64_t days) {
  const std::int64_t span = std::clamp<std::int64_t>(days, 1, kMaxTotalDays);
  SqlClockScope clock_scope(store);
  auto db = open_history_db(store);
  if (!db) return tl::unexpected(db.error());
  auto st = Statement::prepare(db->get(), kDailyTotals);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, std::string_view(days_ago_modifier(span - 1))); !b) return fail(b.error());
  auto totals = collect(*st, read_daily_total_row);
  if (!totals) return fail(totals.error());
  return std::move(*totals);
}

tl::expected<Json, std::string> history_get(const HistoryStore& store, std::optional<std::int64_t> limit,
                                            std::optional<std::int64_t> offset) {
  return read_history_page(store, limit, offset).map([](const HistoryPage& page) { return to_json(page); });
}

tl::expected<Json, std::string> history_stats(const HistoryStore& store) {
  return read_history_stats(store).map([](const HistoryStats& stats) { return to_json(stats); });
}

tl::expected<Json, std::string> history_daily_totals(const HistoryStore& store, std::int64_t days) {
  return read_daily_totals(store, days).map([](const std::vector<DailyTotal>& totals) { return to_json(totals); });
}

tl::expected<Json, std::string> history_clear(const HistoryStore& store, const std::function<void()>& emit_changed) {
  SqlClockScope clock_scope(store);
  auto db = open_history_db(store);
  if (!db) return tl::unexpected(db.error());
  if (auto deleted = exec_batch(db->get(), kClear); !deleted) return fail(deleted.error());

  // The rows are gone from here on: the pages must hear of it whether or not the file can
  // then be compacted.
  auto compacted = exec_batch(db->get(), kCompact);
  if (emit_changed) {
    try {
      emit_changed();
    } catch (...) {  // a failure to notify the pages changes nothing here
    }
  }
  if (!compacted) {
    std::string text = history_error_to_string(compacted.error());
    DUZ_WARN(kHistoryTarget, "history cleared, but compacting the file failed: {}", text);
    return tl::unexpected(std::move(text));
  }
  return Json(nullptr);
}

}  // namespace duz::settings
