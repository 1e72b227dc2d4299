#pragma once
// Clipboard staging, restore and clearing: the transcript goes onto the clipboard for the
// paste chord, the user's previous text comes back 800 ms later, and a transcript that cannot
// be given back is cleared after 90 s. Every access holds one clipboard lock; the staging
// counter lets a late job see that a newer staging has begun. Log target
// "vozozivorize_dod::clipboard".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/clock.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::desktop {

inline constexpr std::string_view kClipboardLog = "vozozivorize_dod::clipboard";
inline constexpr Millis kRestoreDelay{800};
inline constexpr std::chrono::seconds kClearDelay{90};
inline constexpr Millis kStageSettle{20};
// What one read of another program's clipboard may take: a larger text counts as unreadable
// (and is not given back), and so does an owner that has not finished sending within the time.
inline constexpr std::size_t kMaxClipboardTextBytes = 16u * 1024 * 1024;
inline constexpr Millis kClipboardReadLimit{2000};

// The server's time of one clipboard read, so a later claim loses to a copy made after it.
using ClipboardStamp = std::uint64_t;

// What a read found.
struct ClipboardText {
  std::string text;
  bool secret_hint = false;  // marked as a password manager's secret
  bool ours = false;         // this program owns the clipboard
  std::optional<ClipboardStamp> stamp;
};
struct ClipboardReadError {
  bool no_text = false;  // nothing to read as text (no owner, only other formats)
  std::string message;   // otherwise: why the read failed
  bool too_large = false;  // the text is larger than kMaxClipboardTextBytes
};

// The platform's clipboard (the X CLIPBOARD selection here).
class ClipboardLayer {
 public:
  virtual ~ClipboardLayer() = default;
  virtual tl::expected<ClipboardText, ClipboardReadError> read_text() = 0;
  // Replaces the content with `text`; `secret_hint` keeps it out of clipboard managers and
  // histories; `claim_at` is the time of the read this write answers (none: now).
  virtual tl::expected<void, std::string> write_text(const std::string& text, bool secret_hint,
                                                     std::optional<ClipboardStamp> claim_at) = 0;
  virtual tl::expected<void, std::string> clear(std::optional<ClipboardStamp> claim_at) = 0;
};

struct PreviousClipboard {
  enum class Kind : std::uint8_t { Text, Empty, Unreadable };
  Kind kind = Kind::Empty;
  std::string text;
  bool secret_hint = false;
  bool too_large = false;  // Unreadable: a text above kMaxClipboardTextBytes (not worth a warning)
  bool operator==(const PreviousClipboard&) const = default;
};

struct StagedClipboard {
  PreviousClipboard previous;
  std::uint64_t generation = 0;
};

// Equal once every CR LF in each text is one LF.
bool clipboard_text_equals(std::string_view a, std::string_view b);

// Waits between the staging's write attempts (and the jobs' read attempts): 20, 40, 80, 160,
// 160 ms; the sixth failure gives up.
inline constexpr int kClipboardAttempts = 6;
Millis clipboard_backoff(int attempt);

class ClipboardStager {
 public:
  // `start_job` runs a restore or clear job on a thread of its own.
  using JobStarter = std::function<void(std::function<void()>)>;
  ClipboardStager(std::shared_ptr<ClipboardLayer> layer, std::shared_ptr<Clock> clock, JobStarter start_job = {});

  tl::expected<StagedClipboard, std::string> stage(const std::string& transcript);
  void schedule_restore(StagedClipboard staged, std::string transcript);

  // The jobs' bodies (public for tests that run them in place).
  void restore_job(std::string transcript, StagedClipboard staged);
  void clear_job(std::string text, std::uint64_t generation);

  std::uint64_t generation() const { return counter_.load(); }

 private:
  void start_clear(std::string text, std::uint64_t generation);

  std::shared_ptr<ClipboardLayer> layer_;
  std::shared_ptr<Clock> clock_;
  JobStarter start_job_;
  std::atomic<std::uint64_t> counter_{0};
  // The newest staging, so that a staging over it inherits what the user had before it. Its
  // lock is held around every read and write of the clipboard, so that a staging, a restore
  // and a clear never interleave.
  struct LastStaging {
    std::string transcript;
    PreviousClipboard previous;
  };
  RecoveringMutex<std::optional<LastStaging>> last_{"clipboard staging"};
};

}  // namespace duz::desktop
