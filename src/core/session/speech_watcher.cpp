// The speech-signal watcher: onset and pause to the pages, the first onset stamped, and the
// end signals (utterance ended at silence, session cap, a failed capture stream) turned into
// the session's stop.
#include "core/events.hpp"
#include "core/log_targets.hpp"
#include "core/session/session_tasks.hpp"
#include "core/shared_records.hpp"
#include "util/log.hpp"

namespace duz::core::session {

namespace names = events::names;
namespace speech_event = services::speech_event;

std::shared_ptr<Clock> core_clock(const framework::AppHandle& app) {
  if (auto c = app->try_state<CoreClock>(); c && c->clock) return c->clock;
  return system_clock();
}

void watch_speech_signals(framework::AppHandle app, Receiver<std::uint8_t> speech, bool auto_stop,
                          SessionRef session) {
  auto shared = app->state<SharedAppState>();
  for (;;) {
    auto signal = speech.recv();
    if (!signal) return;
    const std::uint8_t value = *signal;
    if (value == speech_event::kPaused) {
      (void)events::emit_event_bool(app, names::kSpeechState, false);
      continue;
    }
    if (value == speech_event::kOnset) {
      const Instant now = core_clock(app)->now();
      {
        auto texts = session.marks->texts.lock(kLogTarget, "speech onset");
        if (!texts->speech_onset_at) texts->speech_onset_at = now;
      }
      {
        auto state = shared->lock(sites::kSpeechOnset);
        if (state->session_generation == session.generation && !state->speech_onset_at) state->speech_onset_at = now;
      }
      (void)events::emit_event_bool(app, names::kSpeechState, true);
      continue;
    }
    if (value == speech_event::kSessionCap) {
      DUZ_INFO(kLogTarget, "session cap reached: ending the hold, delivery withheld");
      session.marks->session_capped.store(true);
      auto state = shared->lock(sites::kSessionCap);
      if (state->session_generation == session.generation) state->session_capped = true;
    } else if (value == speech_event::kCaptureFailed) {
      // No more audio comes, in either mode: the end is the stream's, not the segmenter's.
      DUZ_INFO(kLogTarget, "session ended by a capture stream failure");
      session.marks->capture_failed.store(true);
    } else if (!auto_stop) {
      DUZ_WARN(kLogTarget,
               "auto-stop arrived while the caller owns the utterance end — a segmenter finalization path is not "
               "honouring UtteranceEnd::Caller");
    }
    break;
  }

  {
    auto state = shared->lock_unpoisoned();
    if (!state) return;
    // Another stop has claimed this session, and perhaps a newer one is recording now.
    if (!(*state)->is_recording || (*state)->session_generation != session.generation) return;
  }
  auto stopped = stop_and_commit_generation(app, session.generation);
  if (!stopped) (void)events::emit_event_string(app, names::kError, stopped.error());
}

}  // namespace duz::core::session
