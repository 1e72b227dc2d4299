// The history's costs over a large table: one stored dictation (a whole operation: open,
// schema, insert, close) and the dashboard's reads, over 100 000 rows spread across a year.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "settings/history.hpp"

namespace {

namespace fs = std::filesystem;
// Tied to the 315360 ms step in the fill statement: 100 000 x 315 360 ms is 31 536 000 000 ms, or
// 365 days. Changing the count alone changes the time span as well; half the rows would cover half
// a year.
constexpr std::int64_t kRows = 100'000;

// A data folder holding kRows transcripts, newest now, one every ~5 minutes back over a year.
class LargeHistory {
 public:
  LargeHistory() {
    std::string pattern = (fs::temp_directory_path() / "duz-history-bench-XXXXXX").string();
    // mkdtemp writes the unique suffix over the six X characters in place, so it needs a mutable
    // buffer.
    dir_ = ::mkdtemp(pattern.data());
    (void)duz::settings::open_history_db(dir_).value();
    // The fill goes through a connection of its own and comes after open_history_db, since its
    // INSERT needs the transcripts table to exist.
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "history.db").c_str(), &db);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // The recursion counts i from 0 to kRows - 1, so it yields kRows rows: i = 0 is dated now_ms,
    // i = 99 999 one step short of 365 days earlier. The modulo terms vary the word counts from 10
    // to 49 and the durations from 2000 to 10 999 ms. As one statement it commits once, not once
    // per row.
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows - 1) +
        ") INSERT INTO transcripts (created_at, text, word_count, duration_ms, language, mode) "
        "SELECT " + std::to_string(now_ms) + " - i * 315360, "
        "'uma frase ditada de tamanho comum para o banco de dados', 10 + i % 40, 2000 + i % 9000, 'pt', 'cloud' FROM n";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~LargeHistory() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Built on the first call and shared by every benchmark here until the process exits. Each one
// calls it ahead of its timed loop, so the fill is never measured.
LargeHistory& large_history() {
  static LargeHistory history;
  return history;
}

// Its rows stay in the shared table, so benchmarks that run later read a table larger than kRows,
// by an amount that depends on the iteration count.
void BM_InsertTranscript(benchmark::State& state) {
  const duz::settings::HistoryStore store(large_history().dir());
  for (auto _ : state) {
    auto done = duz::settings::insert_transcript(store, "um texto ditado agora", 4, 1800, std::string("pt"),
                                                 std::string("cloud"));
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_InsertTranscript)->Unit(benchmark::kMillisecond);

void BM_HistoryStats(benchmark::State& state) {
  const duz::settings::HistoryStore store(large_history().dir());
  for (auto _ : state) {
    auto stats = duz::settings::history_stats(store);
    if (!stats) state.SkipWithError(stats.error().c_str());
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_HistoryStats)->Unit(benchmark::kMillisecond);

void BM_HistoryFirstPage(benchmark::State& state) {
  const duz::settings::HistoryStore store(large_history().dir());
  for (auto _ : state) {
    auto page = duz::settings::history_get(store, 50, 0);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryFirstPage)->Unit(benchmark::kMillisecond);

void BM_HistoryDailyTotals133(benchmark::State& state) {
  const duz::settings::HistoryStore store(large_history().dir());
  for (auto _ : state) {
    auto totals = duz::settings::history_daily_totals(store, 133);
    if (!totals) state.SkipWithError(totals.error().c_str());
    benchmark::DoNotOptimize(totals);
  }
}
BENCHMARK(BM_HistoryDailyTotals133)->Unit(benchmark::kMillisecond);

void BM_LastTranscriptText(benchmark::State& state) {
  const duz::settings::HistoryStore store(large_history().dir());
  for (auto _ : state) {
    // The callback returns its argument unchanged, so it adds no more than a string copy to the
    // measured time.
    auto text = duz::settings::last_transcript_text(store, [](const std::string& t) { return t; });
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LastTranscriptText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
