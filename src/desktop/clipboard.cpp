/*
 * Puts a transcript on the clipboard and leaves the tidying to later jobs: restore_job writes the
 * earlier text back, clear_job empties the clipboard. Either job changes the clipboard only while
 * it still holds the expected text and the counter still equals the staging's generation, so a
 * newer copy or staging wins. schedule_restore takes the result of a successful stage; a stage
 * that fails starts the clear itself.
 */
#include "desktop/clipboard.hpp"

#include <thread>

#include "util/log.hpp"

namespace duz::desktop {

namespace {
std::string without_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only directly before an LF: "a\r\nb" becomes "a\nb", while a lone or final CR
    // stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}
}  // namespace

bool clipboard_text_equals(std::string_view a, std::string_view b) {
  // With no CR in either text there is nothing to strip, so the copies are spared.
  if (a.find('\r') == std::string_view::npos && b.find('\r') == std::string_view::npos) return a == b;
  return without_crlf(a) == without_crlf(b);
}

Millis clipboard_backoff(int attempt) { return attempt < 3 ? Millis(20 << attempt) : Millis(160); }

ClipboardStager::ClipboardStager(std::shared_ptr<ClipboardLayer> layer, std::shared_ptr<Clock> clock,
                                 JobStarter start_job)
    : layer_(std::move(layer)), clock_(std::move(clock)), start_job_(std::move(start_job)) {
  if (!start_job_) start_job_ = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

tl::expected<StagedClipboard, std::string> ClipboardStager::stage(const std::string& transcript) {
  // Raised before the clipboard is touched, so jobs of earlier stagings stand down even if this
  // one's write fails.
  std::uint64_t generation = ++counter_;
  PreviousClipboard previous;
  {
    auto last = last_.lock(kClipboardLog, "stage");
    auto read = layer_->read_text();
    if (read) {
      // Still our own earlier transcript: that staging's restore will find the counter moved
      // on, so this one gives back what the user had before it.
      if (read->ours && *last && clipboard_text_equals(read->text, (*last)->transcript)) {
        // If the user had A and T2 is staged while T1 is still there, T2's restore gives back A,
        // not T1.
        previous = (*last)->previous;
      } else {
        previous = PreviousClipboard{PreviousClipboard::Kind::Text, std::move(read->text), read->secret_hint};
      }
    } else if (read.error().no_text) {
      // Kept apart from an empty text: restore_job answers this kind with a clear instead of a
      // write.
      previous = PreviousClipboard{PreviousClipboard::Kind::Empty, {}, false};
    } else if (read.error().too_large) {
      // Nobody pastes this much back by hand; holding it would cost more than it gives.
      DUZ_DEBUG(kClipboardLog, "clipboard: previous text is larger than {} MiB; it is not given back",
                kMaxClipboardTextBytes >> 20);
      previous = PreviousClipboard{PreviousClipboard::Kind::Unreadable, {}, false, true};
    } else {
      DUZ_WARN(kClipboardLog, "clipboard: previous content unreadable ({}); it cannot be restored",
               read.error().message);
      previous = PreviousClipboard{PreviousClipboard::Kind::Unreadable, {}, false};
    }
  }
  std::string last_error;
  for (int attempt = 0;; ++attempt) {
    tl::expected<void, std::string> written;
    {
      // Locked anew for each attempt, so the waits below don't hold up other jobs. The record is
      // set under the same lock as the write, so a later staging that reads this transcript also
      // finds what preceded it.
      auto last = last_.lock(kClipboardLog, "stage");
      written = layer_->write_text(transcript, true, std::nullopt);
      if (written) *last = LastStaging{transcript, previous};
    }
    if (written) {
      clock_->sleep_for(kStageSettle);
      return StagedClipboard{std::move(previous), generation};
    }
    last_error = written.error();
    // Six attempts have five waits between them, 460 ms in all; none follows the last.
    if (attempt + 1 >= kClipboardAttempts) break;
    DUZ_DEBUG(kClipboardLog, "clipboard busy (attempt {}): {}", attempt, last_error);
    clock_->sleep_for(clipboard_backoff(attempt));
  }
  // Covers a write that reported failure yet left the transcript there; clear_job compares the
  // text first and otherwise changes nothing.
  start_clear(transcript, generation);
  return tl::unexpected(last_error);
}

void ClipboardStager::schedule_restore(StagedClipboard staged, std::string transcript) {
  // The job captures a plain `this`, so the stager must outlive every job it starts.
  start_job_([this, staged = std::move(staged), transcript = std::move(transcript)]() mutable {
    restore_job(std::move(transcript), std::move(staged));
  });
}

void ClipboardStager::start_clear(std::string text, std::uint64_t generation) {
  start_job_([this, text = std::move(text), generation]() mutable { clear_job(std::move(text), generation); });
}

// A read that fails (the owner is busy converting, a transfer broke) is tried again with the
// staging's back-off before a job gives up; the lock is never held while waiting.
void ClipboardStager::restore_job(std::string transcript, StagedClipboard staged) {
  clock_->sleep_for(kRestoreDelay);
  switch (staged.previous.kind) {
    // The clear waits its own 90 s on top of the 800 ms already spent here.
    case PreviousClipboard::Kind::Empty: start_clear(std::move(transcript), staged.generation); return;
    case PreviousClipboard::Kind::Unreadable:
      if (staged.previous.too_large) {
        DUZ_DEBUG(kClipboardLog, "clipboard: nothing given back (the previous text was larger than {} MiB)",
                  kMaxClipboardTextBytes >> 20);
      } else {
        DUZ_WARN(kClipboardLog, "clipboard: previous content was lost — it could not be read at staging");
      }
      start_clear(std::move(transcript), staged.generation);
      return;
    case PreviousClipboard::Kind::Text: break;
  }
  for (int attempt = 0;; ++attempt) {
    // Held in an optional so that it can be released early: before a back-off wait, and before
    // start_clear, whose job takes the same lock.
    std::optional<decltype(last_)::Guard> last(last_.lock(kClipboardLog, "restore"));
    auto read = layer_->read_text();
    if (!read) {
      last.reset();
      // Emptied since, or a text no transcript is as large as: nothing of ours is there.
      if (read.error().no_text || read.error().too_large) return;
      // Without a successful read it is unknown whether the transcript is still there, so
      // clear_job gets to look again later.
      if (attempt + 1 >= kClipboardAttempts) {
        start_clear(std::move(transcript), staged.generation);
        return;
      }
      DUZ_DEBUG(kClipboardLog, "clipboard restore: read failed (attempt {}): {}", attempt, read.error().message);
      clock_->sleep_for(clipboard_backoff(attempt));
      continue;
    }
    // The text check spots a copy made since; the counter check is needed when the same sentence
    // is staged twice, where the texts match but generations 1 and 2 differ.
    if (!clipboard_text_equals(read->text, transcript) || counter_.load() != staged.generation) return;
    const auto& previous = staged.previous;
    // Claims with the read's stamp, so a copy made between the read and this write is not
    // overwritten.
    auto written = layer_->write_text(previous.text, previous.secret_hint, read->stamp);
    // The record is emptied while the lock is still held, so no later staging inherits a previous
    // text that has already been given back.
    if (written) {
      (*last)->reset();
      last.reset();
      // A secret the user had copied goes back as one, and does not linger either.
      if (previous.secret_hint) start_clear(previous.text, staged.generation);
      return;
    }
    last.reset();
    DUZ_WARN(kClipboardLog, "Failed to restore previous clipboard text: {}", written.error());
    start_clear(std::move(transcript), staged.generation);
    return;
  }
}

void ClipboardStager::clear_job(std::string text, std::uint64_t generation) {
  clock_->sleep_for(kClearDelay);
  for (int attempt = 0;; ++attempt) {
    std::optional<decltype(last_)::Guard> last(last_.lock(kClipboardLog, "clear"));
    auto read = layer_->read_text();
    if (!read) {
      last.reset();
      // Unlike restore_job, this is the last resort: once the attempts run out, no further job
      // follows.
      if (read.error().no_text || read.error().too_large || attempt + 1 >= kClipboardAttempts) return;
      DUZ_DEBUG(kClipboardLog, "clipboard clear: read failed (attempt {}): {}", attempt, read.error().message);
      clock_->sleep_for(clipboard_backoff(attempt));
      continue;
    }
    // `text` is a transcript or a secret that restore_job put back; in both cases a newer staging
    // cancels the clear.
    if (!clipboard_text_equals(read->text, text) || counter_.load() != generation) return;
    if (auto cleared = layer_->clear(read->stamp); cleared) {
      (*last)->reset();
      DUZ_INFO(kClipboardLog, "Cleared lingering transcript from clipboard");
    } else {
      DUZ_WARN(kClipboardLog, "Timed transcript clipboard clear failed: {}", cleared.error());
    }
    return;
  }
}

}  // namespace duz::desktop
