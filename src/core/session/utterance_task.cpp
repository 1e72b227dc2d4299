// The utterance transcription task: each utterance of the session transcribed in arrival
// order, cleaned, stitched onto the session text and published; the final text handed to the
// commit when the audio side closes the channel.
#include <cmath>
#include <limits>

#include "core/events.hpp"
#include "core/log_targets.hpp"
#include "core/services/neighbours.hpp"
#include "core/session/session_tasks.hpp"
#include "core/session/stitching.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace duz::core::session {

namespace {

namespace names = events::names;

constexpr std::uint64_t kSampleRate = 16000;

// Comparisons with a value that is not a number are false, as IEEE comparisons are.
bool unsure(const services::SegmentConfidence& s) {
  return (s.no_speech_prob > 0.6f && s.avg_logprob < -1.0f) || s.compression_ratio > 2.4f;
}

std::uint64_t audio_ms(std::uint64_t samples) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = samples > kMax / 1000 ? kMax : samples * 1000;
  return product / kSampleRate;
}

// Writes of the session record land only while it is still this session's; a poisoned lock
// skips the write without a word.
template <typename Write>
void write_if_current(SharedAppState& shared, const SessionRef& session, Write write) {
  auto state = shared.lock_unpoisoned();
  if (state && (**state).session_generation == session.generation) write(**state);
}

}  // namespace

bool no_confident_speech(std::span<const services::SegmentConfidence> segments) {
  if (segments.empty()) return false;
  for (const auto& s : segments) {
    if (!unsure(s)) return false;
  }
  return true;
}

void transcribe_utterances(framework::AppHandle app, std::string language, Receiver<services::Utterance> utterances,
                           std::shared_ptr<services::Transcriber> transcriber, OneShotSender<std::string> done,
                           bool uses_style_prompt, SessionRef session) {
  auto shared = app->state<SharedAppState>();
  auto n = app->state<services::Neighbours>();
  auto clock = core_clock(app);
  std::string text;

  for (;;) {
    auto utterance = utterances.recv();
    if (!utterance) break;
    const std::uint64_t count = utterance->size();
    session.marks->utterance_captured.store(true);
    session.marks->samples_transcribed.fetch_add(count);
    write_if_current(*shared, session, [&](AppState& s) {
      s.utterance_captured = true;
      s.samples_transcribed += count;
    });
    n->audio->record_golden_clip(*utterance);
    (void)events::emit_event_bool(app, names::kDictationProcessing, true);
    (void)events::emit_event_str(app, names::kTranscriptionPartial, "Transcribing...");

    const Instant asked = clock->now();
    auto result = transcriber->transcribe(*utterance);
    if (!result) {
      if (result.error().kind == services::TranscribeError::Kind::LimitReached && result.error().quota) {
        session.marks->limit_reached.store(true);
        (void)events::emit_limit_reached(app, *result.error().quota);
        (void)events::emit_event_bool(app, names::kDictationProcessing, false);
        break;
      }
      session.marks->utterance_failed.store(true);
      DUZ_ERROR(kLogTarget, "Transcription error: {}", result.error().message);
      (void)events::emit_event_string(app, names::kError, result.error().message);
      (void)events::emit_event_bool(app, names::kDictationProcessing, false);
      continue;
    }

    events::TranscriptionMetrics metrics;
    metrics.audio_ms = audio_ms(count);
    metrics.sample_count = count;
    metrics.transcription_ms = millis_between(asked, clock->now());
    metrics.text_chars = unicode::char_count(result->text);
    (void)events::emit_transcription_metrics(app, metrics);

    std::string cleaned = std::move(result->text);
    if (no_confident_speech(result->segments)) {
      cleaned.clear();
      DUZ_INFO(kLogTarget, "transcript discarded: the decoder reported no speech it was confident about");
    }
    cleaned = n->transcription->filter_hallucinations(cleaned);
    if (uses_style_prompt && n->transcription->is_prompt_echo(cleaned, language)) {
      cleaned.clear();
      DUZ_DEBUG(kLogTarget, "transcript discarded: the style prompt came back");
    }
    cleaned = n->transcription->fix_terminal_punctuation(cleaned, std::nullopt);
    if (cleaned.empty()) continue;

    text = stitch_transcripts(text, cleaned);
    (void)events::emit_event_str(app, names::kTranscriptionFinal, text);
    session.marks->texts.lock_quiet()->transcript = text;
    write_if_current(*shared, session, [&](AppState& s) { s.transcript = text; });
  }

  session.marks->texts.lock_quiet()->transcript = text;
  write_if_current(*shared, session, [&](AppState& s) {
    s.transcript = text;
    // Still this session's receiver when no stop has taken it; a newer session's is not ours.
    s.done_rx.reset();
  });
  // Before the send: the commit goes on once it has the text, and its own events must follow
  // this one, or the pill could see this session's busy flag drop after the commit ended.
  (void)events::emit_event_bool(app, names::kDictationProcessing, false);
  (void)done.send(std::move(text));
}

}  // namespace duz::core::session
