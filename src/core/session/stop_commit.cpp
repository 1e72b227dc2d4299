// Stop and commit: the claim of the running session, the wait for its text, the delivery, the
// history row, the pill's outcome and the session's metrics; and the cancel that runs it.
#include <limits>

#include "core/dashboard.hpp"
#include "core/delivery_route.hpp"
#include "core/events.hpp"
#include "core/log_targets.hpp"
#include "core/services/neighbours.hpp"
#include "core/session/session_config.hpp"
#include "core/session/session_tasks.hpp"
#include "core/session_control.hpp"
#include "core/shared_records.hpp"
#include "core/text_target.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace duz::core {

namespace session {

namespace {

namespace names = events::names;

// Longest wait for the final text; past it the commit goes on with the transcript published so
// far.
constexpr Duration kTextWait = std::chrono::seconds(60);
// One receive blocks for at most this long, so that the loop keeps rereading the core's clock, on
// which the deadline is set.
constexpr Duration kWaitSlice = std::chrono::milliseconds(20);
// A shorter session that gives no text ends without a report: 800 ms stays silent, 1200 ms is
// reported.
constexpr std::uint64_t kNoSpeechAfterMs = 1200;

// What the claim takes out of the record for this call alone.
struct Claim {
  bool cancelled = false;
  std::optional<OneShotReceiver<std::string>> done_rx;
  std::optional<Instant> started_at;
  std::optional<services::TextTarget> start_target;
  RecordingTrigger trigger = RecordingTrigger::Mic;
  SessionRef session;
  std::optional<Instant> device_opened_at;  // as it stood at the claim
};

// Waits for the session text on the core's clock; none when the sender went without a send
// or the deadline passed.
std::optional<std::string> wait_for_text(OneShotReceiver<std::string>& done, Clock& clock, Instant deadline) {
  for (;;) {
    const Instant now = clock.now();
    if (now >= deadline) return std::nullopt;
    // With 5 ms left the receive waits 5 ms, not 20, so the last slice does not run past the
    // deadline.
    auto received = done.recv_timeout(std::min<Duration>(deadline - now, kWaitSlice));
    if (received) return std::move(*received);
    // A plain timeout falls through to another round; a closed channel can bring no text any more.
    if (received.error() == RecvError::Closed) return std::nullopt;
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests against the limit less `b`, which cannot wrap, whereas `a + b` could.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The test for zero comes first because the limit is divided by `a`.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Reads a field at a named site while the record is still this session's, else from the
// session's own marks (a newer session has reset the record since the claim).
template <typename T, typename FromState, typename FromMarks>
T read_session(SharedAppState& shared, const LockSite& site, const SessionRef& session, FromState from_state,
               FromMarks from_marks) {
  {
    // The record's lock ends with this block, so it is not held while `from_marks` takes the lock
    // on the marks' texts.
    auto state = shared.lock(site);
    if (state->session_generation == session.generation) return from_state(*state);
  }
  return from_marks(*session.marks);
}

}  // namespace

// One locked block flips `is_recording` and moves the session's parts into the claim. The rest
// works from that claim, so a second stop finds nothing to take and a session started during the
// wait keeps its own record. The only error returned is a configuration that cannot be loaded; a
// refused delivery or a failed history insert still answers the text.
tl::expected<std::string, std::string> stop_and_commit_generation(const framework::AppHandle& app,
                                                                  std::optional<std::uint64_t> generation) {
  auto clock = core_clock(app);
  const Instant t_entry = clock->now();
  auto n = app->state<services::Neighbours>();
  auto shared = app->state<SharedAppState>();
  n->desktop->restore(app);

  Claim claim;
  {
    auto state = shared->lock(sites::kStopCommit);
    if (!state->is_recording) {
      // A cancel that found nothing to end must not leave its mark for the next session.
      state->cancelled = false;
      DUZ_DEBUG(kLogTarget, "stop ignored: another caller already claimed this session");
      return std::string();
    }
    if (generation && *generation != state->session_generation) {
      // A stop of an earlier session: the one recording now is not its to end.
      DUZ_DEBUG(kLogTarget, "stop ignored: another caller already claimed this session");
      return std::string();
    }
    // From here on a concurrent stop takes the branch above and answers the empty text.
    state->is_recording = false;
    claim.cancelled = std::exchange(state->cancelled, false);
    // A failed send does not end the commit: the wait below and its fallback still run.
    if (state->audio_cmd_tx) (void)state->audio_cmd_tx->send(services::audio_command::Stop{});
    claim.done_rx = std::exchange(state->done_rx, std::nullopt);
    claim.started_at = std::exchange(state->recording_started_at, std::nullopt);
    claim.start_target = std::exchange(state->session_target, std::nullopt);
    claim.trigger = state->trigger;
    claim.session.generation = state->session_generation;
    claim.session.marks = state->session_marks;
    // Copied, not taken: the latency figures read it back from the record while the generation
    // matches, and use this copy once a newer session has replaced it.
    claim.device_opened_at = state->device_opened_at;
  }
  // A record that no start ever committed (set by hand) still commits, as its own session.
  if (!claim.session.marks) claim.session.marks = std::make_shared<SessionMarks>(claim.session.generation);
  const SessionRef& session = claim.session;

  (void)events::emit_recording_state(app, false, claim.trigger);
  (void)events::emit_event_bool(app, names::kSpeechState, false);
  // A cancel raises no busy flag here, but the lowering further down is sent in either case.
  if (!claim.cancelled) (void)events::emit_event_bool(app, names::kDictationProcessing, true);
  n->desktop->clear_auto_start_pending();

  auto config = load_session_config(*n->settings);
  // The claim is already made, so this session ends here with neither delivery nor history row,
  // and another stop would no longer find it.
  if (!config) {
    // The pill would otherwise stay busy: nothing else of this commit will reach it.
    (void)events::emit_event_bool(app, names::kDictationProcessing, false);
    return tl::unexpected(config.error());
  }

  const OwnWindows own{dashboard_window_hwnd(app), main_window_hwnd(app)};
  std::optional<ProbeJob> speculative;
  // Started before the wait for the text and handed to the delivery after it; a delivery withheld
  // below leaves the job unused.
  if (!claim.cancelled && config->auto_paste) speculative = start_speculative_probe(app, own, claim.start_target);

  const Instant t_wait = clock->now();
  std::optional<std::string> received;
  if (claim.done_rx) {
    // The test keeps the addition from overflowing: within 60 s of the largest instant, the
    // deadline is that instant.
    const Instant deadline = t_wait > Instant::max() - kTextWait ? Instant::max() : t_wait + kTextWait;
    received = wait_for_text(*claim.done_rx, *clock, deadline);
  }
  std::string text;
  if (received) {
    text = std::move(*received);
  } else {
    // The transcription task publishes the stitched text after each utterance that adds to it, so
    // a timeout during the third utterance still yields the words of the first two.
    text = read_session<std::string>(
        *shared, claim.done_rx ? sites::kDoneRxFallback : sites::kNoDoneRx, session,
        [](const AppState& s) { return s.transcript; },
        [](SessionMarks& m) { return m.texts.lock_quiet()->transcript; });
  }
  // Dropped only now, because the fallback above picks its lock site by whether a receiver was
  // there.
  claim.done_rx.reset();
  const std::uint64_t wait_ms = millis_between(t_wait, clock->now());

  // The marks belong to this session alone and are written without a check; the record is written
  // only if the generation still matches, or a newer session's transcript would be overwritten.
  session.marks->texts.lock_quiet()->transcript = text;
  {
    auto state = shared->lock(sites::kPostWaitTextCommit);
    if (state->session_generation == session.generation) state->transcript = text;
  }
  const Instant t_commit = clock->now();
  std::uint64_t probe_ms = 0;

  // The speech watcher sets this before it calls the stop. A capped session is not typed, but when
  // signed in its text still goes to the history.
  const bool capped = read_session<bool>(
      *shared, sites::kSessionCapCheck, session, [](const AppState& s) { return s.session_capped; },
      [](SessionMarks& m) { return m.session_capped.load(); });

  // Text of white space alone counts as empty, so it is neither delivered nor stored.
  const bool text_empty = unicode::trim(text).empty();
  DeliveryOutcome outcome;
  if (!capped && !claim.cancelled && config->auto_paste && !text_empty) {
    DeliveryResult delivered = deliver_session_text(app, speculative ? std::move(*speculative) : ProbeJob{}, own,
                                                    claim.start_target, text);
    outcome = std::move(delivered.outcome);
    probe_ms = delivered.probe_ms;
  } else {
    DUZ_DEBUG(kLogTarget, "inject SKIPPED by gate: cancelled={} auto_paste={} text_empty={}", claim.cancelled,
              config->auto_paste, text_empty);
    // Recorded as a refusal so that one check below covers both a text withheld here and a
    // delivery that was turned down. With auto-paste off, a signed-in session with text therefore
    // sends the no-target event too.
    outcome.kind = DeliveryOutcome::Kind::Refused;
    outcome.refusal = services::DeliveryError{services::DeliveryError::Kind::NotRequested, {}};
  }
  const std::uint64_t insert_ms = millis_between(t_commit, clock->now());
  if (outcome.kind == DeliveryOutcome::Kind::Delivered) play_delivery_confirmation(app);

  auto gate = app->try_state<AuthGateState>();
  // A gate that was never registered counts as signed out.
  const bool signed_in = gate && gate->authenticated.load();
  if (signed_in && !claim.cancelled && !text_empty) {
    services::TranscriptEntry entry;
    entry.text = std::string(unicode::trim(text));
    entry.word_count = static_cast<std::int64_t>(unicode::word_count(text));
    if (claim.started_at) {
      // Clamped before the cast, since the entry's field is signed and a larger value would turn
      // negative.
      entry.duration_ms = static_cast<std::int64_t>(
          std::min<std::uint64_t>(millis_between(*claim.started_at, clock->now()),
                                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    }
    entry.language = config->language;
    entry.mode = config->cloud ? "cloud" : "local";
    // A failed insert is only logged: the delivery has already happened and the text is still
    // returned.
    if (auto stored = n->settings->insert_transcript(entry, clock); stored) {
      (void)events::emit_event_unit(app, names::kHistoryChanged);
    } else {
      DUZ_WARN(kLogTarget, "history insert failed: {}", stored.error());
    }
    if (outcome.kind == DeliveryOutcome::Kind::Refused) {
      (void)events::emit_event_unit(app, capped ? names::kDictationSessionCapped : names::kDictationNoTarget);
    }
  } else if (!claim.cancelled && text_empty && !session.marks->limit_reached.load() &&
             !session.marks->utterance_failed.load() && !session.marks->capture_failed.load()) {
    // Reached only when neither the quota, a failed utterance nor a failed capture explains the
    // empty text. What remains is split by `captured`: audio came in but gave no words, or no
    // utterance arrived at all.
    const bool captured = read_session<bool>(
        *shared, sites::kMicIssueCheck, session, [](const AppState& s) { return s.utterance_captured; },
        [](SessionMarks& m) { return m.utterance_captured.load(); });
    if (claim.started_at && millis_between(*claim.started_at, clock->now()) >= kNoSpeechAfterMs) {
      if (captured) {
        (void)events::emit_event_unit(app, names::kDictationUnintelligible);
      } else {
        (void)events::emit_mic_issue(app, {events::MicIssueReason::NoSpeech, config->input_device});
      }
    }
  }
  // Signed out with a text: it was typed when the gate allowed, and nothing is stored. Neither
  // no-result report fits a text that exists, so none is sent.

  (void)events::emit_event_bool(app, names::kDictationProcessing, false);

  const std::uint64_t samples = read_session<std::uint64_t>(
      *shared, sites::kWavSize, session, [](const AppState& s) { return s.samples_transcribed; },
      [](SessionMarks& m) { return m.samples_transcribed.load(); });
  struct Anchors {
    std::optional<Instant> device_opened_at;
    std::optional<Instant> speech_onset_at;
  };
  // The fallback joins two sources: the opening time as it stood at the claim, and the onset that
  // the watcher stamped in the marks.
  const Anchors anchors = read_session<Anchors>(
      *shared, sites::kLatencyAnchors, session,
      [](const AppState& s) { return Anchors{s.device_opened_at, s.speech_onset_at}; },
      [&claim](SessionMarks& m) { return Anchors{claim.device_opened_at, m.texts.lock_quiet()->speech_onset_at}; });
  const services::CaptureCounters counters = n->audio->capture_counters();

  events::DictationMetrics m;
  // In these figures 0 also means that a stamp was missing, not just that no time passed.
  m.recording_ms = claim.started_at ? millis_between(*claim.started_at, clock->now()) : 0;
  m.device_open_ms = claim.started_at && anchors.device_opened_at
                         ? millis_between(*claim.started_at, *anchors.device_opened_at)
                         : 0;
  m.speech_onset_ms = claim.started_at && anchors.speech_onset_at
                          ? millis_between(*claim.started_at, *anchors.speech_onset_at)
                          : 0;
  m.intent_to_text_ms = anchors.speech_onset_at ? millis_between(*anchors.speech_onset_at, clock->now()) : 0;
  m.wait_for_transcription_ms = wait_ms;
  m.probe_ms = probe_ms;
  m.insert_ms = insert_ms;
  m.total_ms = millis_between(t_entry, clock->now());
  m.text_chars = unicode::char_count(text);
  // A WAV header of 44 bytes plus two bytes for each 16-bit sample: 16000 samples give 32044.
  m.wav_bytes = saturating_add(44, saturating_mul(2, samples));
  m.auto_paste = config->auto_paste;
  m.capture_gaps = counters.gaps;
  // Multiplied before dividing to keep the milliseconds: 480 frames at 48000 Hz give 480000 /
  // 48000 = 10. A rate of 0 is answered first, as it cannot be divided by.
  m.dropped_audio_ms = counters.capture_rate == 0 ? 0 : saturating_mul(counters.dropped_frames, 1000) / counters.capture_rate;

  DUZ_INFO(kLogTarget,
           "dictation budget: intent={}ms (open={}ms onset={}ms) total={}ms wait={}ms probe={}ms insert={}ms "
           "upload={}B chars={} dropped={}ms/{} gaps",
           m.intent_to_text_ms, m.device_open_ms, m.speech_onset_ms, m.total_ms, m.wait_for_transcription_ms,
           m.probe_ms, m.insert_ms, m.wav_bytes, m.text_chars, m.dropped_audio_ms, m.capture_gaps);
  if (m.dropped_audio_ms != 0) {
    DUZ_WARN(kLogTarget,
             "capture lost {}ms of audio across {} gap(s) in {} callback(s) at {}Hz — the transcript is missing "
             "words nobody can see were spoken",
             m.dropped_audio_ms, counters.gaps, counters.callbacks, counters.capture_rate);
  }
  (void)events::emit_dictation_metrics(app, m);
  // Answered for a cancelled session as well; `cancel_session` discards it.
  return text;
}

}  // namespace session

tl::expected<std::string, std::string> stop_and_commit(const framework::AppHandle& app) {
  // Without a generation, whichever session is recording is the one ended.
  return session::stop_and_commit_generation(app, std::nullopt);
}

// The stop uses up the mark either way: the claim takes it, or the branch for no recording clears
// it.
tl::expected<void, std::string> cancel_session(const framework::AppHandle& app) {
  // The temporary lock ends with this statement, so the stop can lock the same record.
  app->state<SharedAppState>()->lock(sites::kCancelRecording)->cancelled = true;
  auto stopped = stop_and_commit(app);
  if (!stopped) return tl::unexpected(stopped.error());
  return {};
}

}  // namespace duz::core
