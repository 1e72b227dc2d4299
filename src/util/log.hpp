#pragma once
// Levelled logging facade. Every record carries its target (a module path such as
// "vozozivorize_dod::audio::vad"), its source file and line. One logger is installed per
// process; tests observe records through ScopedLogCapture without installing one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace duz::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  int line;
  std::string_view message;
};

// One `target=level` directive of a filter; an empty target applies to every target.
struct Directive {
  std::string target;
  std::optional<Level> level;  // none means "off"
};

// env_logger-style filter: comma-separated `target=level` directives and bare levels; the
// directive with the longest target that is a prefix of the record's target decides.
class Filter {
 public:
  static Filter parse(std::string_view spec, std::vector<std::string>* warnings = nullptr);
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted by target length, longest first
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

enum class ColorChoice { Auto, Always, Never };
ColorChoice color_choice_from(std::optional<std::string_view> style_var);

inline constexpr std::string_view kDefaultFilter = "vozozivorize_dod=info,warn";
inline constexpr const char* kFilterVar = "DUZIVUROVERI_LOG";
inline constexpr const char* kStyleVar = "DUZIVUROVERI_LOG_STYLE";

// A logger writing one line per record to standard error.
std::unique_ptr<Logger> make_console_logger(Filter filter, ColorChoice color);

// Installs the process logger. Answers false (and installs nothing) when one is installed.
bool set_logger(std::unique_ptr<Logger> logger);

// Installs the console logger with the filter and colour from the environment. A second
// installation is a fatal error: the process ends with a message on standard error.
void install_console_logger();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view file, int line, std::string message);

struct CapturedRecord {
  Level level;
  std::string target;
  std::string file;
  int line;
  std::string message;
};

// Receives every record written while it lives, whatever the logger's filter, unless a
// filter is given. Used by tests; any number may be alive at once.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  explicit ScopedLogCapture(Filter filter);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Whether a record's message contains `needle` (at `level`, when given).
  bool contains(std::string_view needle, std::optional<Level> level = std::nullopt) const;
  std::size_t count(std::string_view needle) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace duz::log

#define DUZ_LOG(level, target, ...)                                                         \
  do {                                                                                      \
    if (::duz::log::enabled((level), (target)))                                             \
      ::duz::log::write((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define DUZ_ERROR(target, ...) DUZ_LOG(::duz::log::Level::Error, target, __VA_ARGS__)
#define DUZ_WARN(target, ...) DUZ_LOG(::duz::log::Level::Warn, target, __VA_ARGS__)
#define DUZ_INFO(target, ...) DUZ_LOG(::duz::log::Level::Info, target, __VA_ARGS__)
#define DUZ_DEBUG(target, ...) DUZ_LOG(::duz::log::Level::Debug, target, __VA_ARGS__)
#define DUZ_TRACE(target, ...) DUZ_LOG(::duz::log::Level::Trace, target, __VA_ARGS__)
