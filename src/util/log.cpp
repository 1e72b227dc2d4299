/*
 * Filters log records by target and level, prints them to standard error, and copies them to any
 * live captures. A call goes through enabled() first, then write(), which offers the record to the
 * installed logger and afterwards to each registered capture. Filter::parse turns a text spec into
 * directives ordered so that the first matching prefix decides. The logger pointer is atomic and
 * goes from null to its value once, so readers take no lock. Captures sit in a shared list whose
 * mutex is taken before a capture's own mutex.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace duz::log {
namespace {

// A level name, or "off" (a directive with no level). False for anything else.
bool parse_level(std::string_view text, std::optional<Level>& out) {
  std::string lower;
  // Only A to Z are folded, without the locale, so "WARN" and "Warn" both match while other bytes
  // pass through unchanged.
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info}, {"debug", Level::Debug},
      {"trace", Level::Trace}};
  // The return value tells whether the word was understood and `out` carries the level, so "off"
  // is a success with an empty `out`. On failure `out` is left untouched.
  if (lower == "off") {
    out.reset();
    return true;
  }
  for (const auto& [name, level] : kNames) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Registry of live captures. The sink pointers do not own their targets: each capture adds itself
// on construction and removes itself on destruction, under `mutex`. `active` mirrors the number of
// sinks so that the logging path can skip the lock when there are none.
struct Captures {
  std::mutex mutex;
  std::vector<ScopedLogCapture::Impl*> sinks;
  std::atomic<int> active{0};
};

Captures& captures() {
  static Captures* c = new Captures();  // outlives every static destructor that may log
  return *c;
}

std::atomic<Logger*> g_logger{nullptr};

// The filter and the colour choice are fixed at construction, so enabled() reads them without a
// lock; `mutex_` guards the output alone.
class ConsoleLogger final : public Logger {
 public:
  ConsoleLogger(Filter filter, bool color) : filter_(std::move(filter)), color_(color) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  void write(const Record& r) override {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // The part below one second, which the broken-down time lacks: 5042 ms since the epoch gives
    // 42, printed as "042".
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    std::string line;
    if (color_) {
      const char* code = "";
      switch (r.level) {
        case Level::Error: code = "\x1b[31m"; break;
        case Level::Warn: code = "\x1b[33m"; break;
        case Level::Info: code = "\x1b[32m"; break;
        case Level::Debug: code = "\x1b[34m"; break;
        case Level::Trace: code = "\x1b[36m"; break;
      }
      line = fmt::format("[{} {}{:<5}\x1b[0m {}] {}\n", stamp, code, level_name(r.level), r.target, r.message);
    } else {
      line = fmt::format("[{} {:<5} {}] {}\n", stamp, level_name(r.level), r.target, r.message);
    }
    // The line is complete before the lock is taken and goes out in one call, so lines from
    // several threads do not mix and the lock is held only for the output.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  Filter filter_;
  bool color_;
  std::mutex mutex_;
};

}  // namespace

// State of one capture. An empty `filter` accepts every record; `mutex` guards `records`, which
// logging threads append to while the owner reads.
struct ScopedLogCapture::Impl {
  std::optional<Filter> filter;
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Filter Filter::parse(std::string_view spec, std::vector<std::string>* warnings) {
  Filter f;
  // A "/regex" suffix is not supported; it is dropped with a warning.
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    if (warnings) warnings->push_back("regex filters are not supported; ignoring it");
    spec = spec.substr(0, slash);
  }
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    std::string_view part = trim_ascii(spec.substr(start, comma == std::string_view::npos ? spec.size() - start
                                                                                          : comma - start));
    // Going one past the end stops the loop after the last part. An empty spec still makes one
    // pass, whose empty part is skipped, as are those from doubled or trailing commas.
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is first tried as a level, which then applies to every target. Any other word
      // is taken as a target with everything enabled: "info" gives {"", Info}, "audio" gives
      // {"audio", Trace}.
      if (std::optional<Level> lvl; parse_level(part, lvl)) {
        f.directives_.push_back({"", lvl});
      } else {
        f.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    std::string_view name = trim_ascii(part.substr(0, eq));
    std::string_view value = trim_ascii(part.substr(eq + 1));
    if (part.find('=', eq + 1) != std::string_view::npos) {
      if (warnings) warnings->push_back(fmt::format("invalid logging spec '{}', ignoring it", part));
      continue;
    }
    std::optional<Level> lvl;
    if (!parse_level(value, lvl)) {
      if (warnings) warnings->push_back(fmt::format("invalid logging spec '{}', ignoring it", value));
      continue;
    }
    f.directives_.push_back({std::string(name), lvl});
  }
  // A later directive for the same target replaces an earlier one.
  std::vector<Directive> unique;
  // Walking backwards meets the latest directive for a target first, and earlier ones are then
  // skipped. For "a=info,bb=warn,a=debug" this keeps a=debug and bb=warn; the sort below then puts
  // "bb" first because it is longer.
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);
  // An empty spec means errors only. A spec that has text but yields no directive keeps the list
  // empty, and enabled() then answers false for everything.
  if (f.directives_.empty() && spec.empty()) f.directives_.push_back({"", Level::Error});
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // Longest targets come first, so the first prefix match decides and later ones are not
    // consulted, even when it says no. With "vozozivorize_dod=info,warn", Debug under that target
    // is refused (4 <= 3 fails), while another target passes at Warn (2 <= 2) but not at Info (3
    // <= 2).
    if (target.substr(0, d.target.size()) == d.target) {
      return d.level.has_value() && level <= *d.level;
    }
  }
  return false;
}

// The two words must match exactly, in lower case; an unset variable or any other text falls back
// to Auto.
ColorChoice color_choice_from(std::optional<std::string_view> style_var) {
  if (!style_var) return ColorChoice::Auto;
  if (*style_var == "always") return ColorChoice::Always;
  if (*style_var == "never") return ColorChoice::Never;
  return ColorChoice::Auto;
}

std::unique_ptr<Logger> make_console_logger(Filter filter, ColorChoice color) {
  // Auto colours only when standard error is a terminal, so escape codes stay out of redirected
  // output.
  bool use_color = color == ColorChoice::Always || (color == ColorChoice::Auto && isatty(STDERR_FILENO) == 1);
  return std::make_unique<ConsoleLogger>(std::move(filter), use_color);
}

bool set_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  Logger* raw = logger.get();
  // The exchange succeeds only while the pointer is null, so of two racing callers one wins. The
  // loser's logger is still owned by `logger` and is destroyed on return.
  if (!g_logger.compare_exchange_strong(expected, raw)) return false;
  logger.release();  // lives until exit, like the records that may still be written at exit
  return true;
}

void install_console_logger() {
  const char* spec = std::getenv(kFilterVar);
  const char* style = std::getenv(kStyleVar);
  std::vector<std::string> warnings;
  Filter filter = Filter::parse(spec ? std::string_view(spec) : kDefaultFilter, &warnings);
  auto color = color_choice_from(style ? std::optional<std::string_view>(style) : std::nullopt);
  if (!set_logger(make_console_logger(std::move(filter), color))) {
    std::fputs("fatal: a logger is already installed\n", stderr);
    std::abort();
  }
  // Parse warnings are held until the logger is in place and printed directly, so the filter they
  // concern cannot hide them.
  for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
}

bool enabled(Level level, std::string_view target) {
  // A live capture lets every record through, whatever the logger's filter says, because its
  // message must be formatted before write() can offer it to the sinks.
  if (captures().active.load(std::memory_order_relaxed) > 0) return true;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view file, int line, std::string message) {
  Record record{level, target, file, line, message};
  // The logger's filter is asked again here: enabled() may have said yes only because of a
  // capture, and such a record must not reach the console.
  if (Logger* logger = g_logger.load(std::memory_order_acquire); logger && logger->enabled(level, target)) {
    logger->write(record);
  }
  auto& c = captures();
  if (c.active.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(c.mutex);
  for (auto* sink : c.sinks) {
    if (sink->filter && !sink->filter->enabled(level, target)) continue;
    std::lock_guard sink_lock(sink->mutex);
    // The record's views are valid only during this call, so the capture stores its own strings.
    // The message is copied, not moved, since further sinks may need it.
    sink->records.push_back({level, std::string(target), std::string(file), line, message});
  }
}

ScopedLogCapture::ScopedLogCapture() : impl_(std::make_shared<Impl>()) {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  c.sinks.push_back(impl_.get());
  c.active.fetch_add(1);
}

ScopedLogCapture::ScopedLogCapture(Filter filter) : ScopedLogCapture() {
  std::lock_guard lock(impl_->mutex);
  impl_->filter = std::move(filter);
}

// write() holds the same mutex for its whole pass over the sinks, so this waits for a delivery in
// progress, and no thread can still use the raw pointer once `impl_` is released.
ScopedLogCapture::~ScopedLogCapture() {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  c.sinks.erase(std::remove(c.sinks.begin(), c.sinks.end(), impl_.get()), c.sinks.end());
  c.active.fetch_sub(1);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// logging.
std::vector<CapturedRecord> ScopedLogCapture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

bool ScopedLogCapture::contains(std::string_view needle, std::optional<Level> level) const {
  std::lock_guard lock(impl_->mutex);
  return std::any_of(impl_->records.begin(), impl_->records.end(), [&](const CapturedRecord& r) {
    return (!level || r.level == *level) && r.message.find(needle) != std::string::npos;
  });
}

// Counts matching records, not occurrences: a message holding `needle` twice adds one.
std::size_t ScopedLogCapture::count(std::string_view needle) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(), [&](const CapturedRecord& r) {
    return r.message.find(needle) != std::string::npos;
  }));
}

void ScopedLogCapture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace duz::log
