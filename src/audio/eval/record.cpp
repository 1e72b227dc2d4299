/*
 * Saves recorded samples as numbered WAV files in the directory named by an environment variable,
 * and does nothing when that is unset. record_golden_clip is the entry that swallows errors;
 * write_golden_clip does the work and returns the path or an error text. The number comes from
 * scanning the directory on each write, so no counter is kept in memory. The one piece of shared
 * state is the flag that limits failures to a single warning.
 */
#include "audio/eval/record.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "audio/wav.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace duz::audio::eval {
namespace {

std::atomic<bool> g_failure_warned{false};

constexpr std::string_view kPrefix = "clip-";
constexpr std::string_view kSuffix = ".wav";

// The next free clip number in `dir`: one past the largest present, 1 for none. An unlistable
// directory counts as empty, and entries that cannot be read are skipped.
tl::expected<std::uint64_t, std::string> next_clip_number(const std::filesystem::path& dir) {
  std::uint64_t largest = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (!ec) {
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // Names that do not parse as clips are ignored, and gaps are not filled: with clips 1, 2 and
      // 5 present the next is 6.
      if (auto n = parse_clip_number(it->path().filename().native()); n && *n > largest) largest = *n;
    }
  }
  // A clip already numbered at the top of the range would make the next number wrap to 0
  // and overwrite the same file forever after; refuse instead.
  if (largest == std::numeric_limits<std::uint64_t>::max()) {
    return tl::unexpected(fmt::format("no clip number left after {} in {}", largest, dir.string()));
  }
  return largest + 1;
}

}  // namespace

// A value that is not valid UTF-8 or holds only whitespace counts as unset, which turns recording
// off without a warning.
std::optional<std::filesystem::path> golden_set_dir() {
  const char* raw = std::getenv(kGoldenDirVar);
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

// Three digits are a minimum width: 7 gives clip-007.wav and 1000 gives clip-1000.wav.
std::string clip_file_name(std::uint64_t number) { return fmt::format("clip-{:03}.wav", number); }

std::optional<std::uint64_t> parse_clip_number(std::string_view name) {
  // At least one character must stand between prefix and suffix, so the shortest name has 10
  // characters; this also keeps the substr length below from wrapping.
  if (name.size() < kPrefix.size() + kSuffix.size() + 1) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // One leading plus is accepted, so "clip-+7.wav" counts as 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a 5 still
    // fits, giving the largest 64-bit number, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

tl::expected<std::filesystem::path, std::string> write_golden_clip(std::span<const float> samples) {
  const auto dir = golden_set_dir();
  if (!dir) return tl::unexpected(fmt::format("{} is not set", kGoldenDirVar));

  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return tl::unexpected(fmt::format("could not create {}: {}", dir->string(), ec.message()));

  const auto number = next_clip_number(*dir);
  if (!number) return tl::unexpected(number.error());
  const std::filesystem::path path = *dir / clip_file_name(*number);

  // Encoded before the file is opened, so an encoding error leaves no empty clip behind.
  auto bytes = encode_wav(samples);
  if (!bytes) return tl::unexpected(bytes.error());

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return tl::unexpected(fmt::format("could not write {}: {}", path.string(), std::strerror(errno)));
  const std::size_t written = std::fwrite(bytes->data(), 1, bytes->size(), file);
  // Saved at once because fclose may change errno. fclose is checked as well, since buffered data
  // may reach the disk only then.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (written != bytes->size() || !closed) {
    return tl::unexpected(
        fmt::format("could not write {}: {}", path.string(), std::strerror(written != bytes->size() ? write_errno : errno)));
  }
  return path;
}

void record_golden_clip(std::span<const float> samples) {
  // Checked here so that an unset variable stays silent and does not use up the single warning.
  if (!golden_set_dir()) return;
  auto written = write_golden_clip(samples);
  if (written) {
    DUZ_INFO(kLogTarget, "golden set: wrote {} ({} samples)", written->string(), samples.size());
    return;
  }
  // exchange lets just the first failure through, even with several threads; a later success does
  // not arm the warning again.
  if (!g_failure_warned.exchange(true)) {
    DUZ_WARN(kLogTarget, "golden set: nothing is being saved — {}", written.error());
  }
}

void reset_golden_warning_for_tests() { g_failure_warned.store(false); }

}  // namespace duz::audio::eval
