// Session start: the sign-in gate, the configuration, the text-target probe, the guard against
// a second session, the route and its Transcriber, the three per-session channels, the commit
// in AppState, ducking, the start command and the session's two tasks.
#include <fmt/format.h>

#include "core/dashboard.hpp"
#include "core/events.hpp"
#include "core/log_targets.hpp"
#include "core/services/neighbours.hpp"
#include "core/session/session_config.hpp"
#include "core/session/session_tasks.hpp"
#include "core/session_control.hpp"
#include "core/shared_records.hpp"
#include "core/text_target.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/unicode.hpp"

namespace duz::core {

namespace {

using services::Neighbours;
namespace names = events::names;

// Names a provider for the log; an unlisted one reads as "Openai", matching the default in
// SessionConfig.
std::string_view provider_debug_name(std::string_view provider) {
  if (provider == "groq") return "Groq";
  if (provider == "together") return "Together";
  return "Openai";
}

struct BuiltRoute {
  std::shared_ptr<services::Transcriber> transcriber;
};

// Steps of the route choice: a provider key wins over an account token.
tl::expected<BuiltRoute, std::string> build_transcriber(Neighbours& n, const session::SessionConfig& config) {
  services::ProviderRoute route = n.settings->provider_route(config.provider, config.openai_model);
  std::optional<std::string> token;
  // Success and presence are tested separately. A failed read counts as no token and its error is
  // dropped, so a credential store problem does not block the key route.
  if (auto read = n.settings->read_account_token(); read && *read) token = std::move(**read);

  if (route.key) {
    // Logs the length of the key and not its text, which keeps the secret out of the log.
    DUZ_DEBUG(kLogTarget, "cloud route: BYOK (api_key trimmed length={})", unicode::trim(*route.key).size());
    if (route.model != config.openai_model) {
      DUZ_DEBUG(kLogTarget, "provider switched to {}; substituting default model {}",
                provider_debug_name(config.provider), route.model);
    }
    // A failure here ends the start with its error; it does not fall back to the account token.
    auto built =
        n.transcription->make_api_transcriber(std::move(*route.key), config.language, route.model, route.endpoint);
    if (!built) return tl::unexpected(built.error());
    DUZ_DEBUG(kLogTarget, "ApiTranscriber::new OK");
    return BuiltRoute{std::move(*built)};
  }
  if (token) {
    DUZ_DEBUG(kLogTarget, "cloud route: managed (Velmora Cloud)");
    const std::string base = n.transcription->managed_base_url();
    // The prewarm takes its copy of the token first, because the next call moves the token away.
    n.transcription->prewarm_connection(base, *token);
    auto built = n.transcription->make_managed_transcriber(std::move(*token), base, config.language);
    if (!built) return tl::unexpected(built.error());
    return BuiltRoute{std::move(*built)};
  }
  return tl::unexpected(std::string(kNoRoute));
}

// Hands a move-only value to a copyable task body.
template <typename T>
std::shared_ptr<T> hold(T value) {
  // The task moves the value out of the shared holder, so a body using it can run just once.
  return std::make_shared<T>(std::move(value));
}

}  // namespace

tl::expected<void, std::string> start_recording_with_mode(const framework::AppHandle& app, bool auto_stop,
                                                          RecordingTrigger trigger) {
  DUZ_DEBUG(kLogTarget, "start_recording_with_mode ENTER");
  auto gate = app->try_state<AuthGateState>();
  // A missing gate record counts as signed out. The results of opening the dashboard and emitting
  // the event are ignored, so the caller gets kSignInRequired either way.
  if (!gate || !gate->authenticated.load()) {
    (void)show_dashboard(app);
    (void)events::emit_event_unit(app, names::kAuthRequired);
    return tl::unexpected(std::string(kSignInRequired));
  }

  auto n = app->state<Neighbours>();
  auto config = session::load_session_config(*n->settings);
  if (!config) return tl::unexpected(config.error());
  DUZ_DEBUG(kLogTarget, "config loaded (mode is cloud={})", config->cloud);

  // Having no target does not stop the start; it matters at the commit below, where just a
  // refocusable one is stored.
  auto resolved = resolve_text_target(app);
  const bool present = resolved.has_value();
  const bool refocusable = present && resolved->refocusable();
  DUZ_DEBUG(kLogTarget, "text_target resolved present={} refocusable={}", present, refocusable);

  auto shared = app->state<SharedAppState>();
  // An early way out that spares building a transcriber. The lock lasts for this condition alone,
  // so the state can change afterwards and the commit has to check again.
  if (shared->lock(sites::kStartGuard)->is_recording) {
    DUZ_DEBUG(kLogTarget, "start_recording_with_mode: SKIP, is_recording already true");
    return {};
  }

  // Tested after the guard, so a start in local mode during a running session succeeds as a skip
  // instead of failing.
  if (!config->cloud) return tl::unexpected(std::string(kLocalUnavailable));

  auto route = build_transcriber(*n, *config);
  if (!route) return tl::unexpected(route.error());
  std::shared_ptr<services::Transcriber> transcriber = std::move(route->transcriber);

  // The sending ends of the first two channels go to the audio thread with the Start command,
  // their receiving ends to the tasks. The third runs the other way: the transcription task gets
  // done_tx and the state keeps done_rx.
  auto [utterance_tx, utterance_rx] = channel<services::Utterance>();
  auto [speech_tx, speech_rx] = channel<std::uint8_t>();
  auto [done_tx, done_rx] = oneshot<std::string>();

  std::optional<Sender<AudioCommand>> audio_tx;
  {
    // Copies the sender inside its own scope, so the lock is free again before the error path, the
    // commit and the later send.
    auto state = shared->lock(sites::kAudioCmdTxClone);
    audio_tx = state->audio_cmd_tx;
  }
  if (!audio_tx) {
    DUZ_ERROR(kLogTarget, "audio_cmd_tx is None (audio thread not initialized)");
    return tl::unexpected(std::string(kAudioThreadNotInitialized));
  }
  DUZ_DEBUG(kLogTarget, "transcriber built; audio_cmd_tx OK; about to set state + emit recording:state");

  // Declared outside the locked block because both tasks need the generation and marks after the
  // lock is released.
  session::SessionRef session;
  {
    const Instant now = session::core_clock(app)->now();
    auto state = shared->lock(sites::kStartCommit);
    // Two starts may both pass the guard; only the first to get here commits.
    if (state->is_recording) {
      DUZ_DEBUG(kLogTarget, "start_recording_with_mode: SKIP, is_recording already true");
      return {};
    }
    // From here to the end of the block the old session's values are replaced under one lock, so
    // no other holder of it sees a half-reset session.
    state->is_recording = true;
    state->transcript.clear();
    state->recording_started_at = now;
    state->device_opened_at.reset();
    state->speech_onset_at.reset();
    state->utterance_captured = false;
    state->session_capped = false;
    state->samples_transcribed = 0;
    // Reset after the second check, so a start that loses the race does not clear the counters of
    // the running session.
    n->audio->reset_capture_counters();
    state->cancelled = false;
    if (refocusable) {
      state->session_target = resolved->target;
      state->text_target = resolved->target;
    } else {
      // Just the session's own target is cleared; text_target keeps its earlier value.
      state->session_target.reset();
    }
    state->done_rx = std::move(done_rx);
    state->trigger = trigger;
    // The increment comes first: if the counter stood at 4, this session is 5, and its marks carry
    // 5 too. Both tasks get the same number, which tells their session from a later one.
    session.generation = ++state->session_generation;
    session.marks = std::make_shared<SessionMarks>(session.generation);
    state->session_marks = session.marks;
  }

  // Runs after the commit and outside the lock, so a skipped start neither ducks the sound nor
  // emits these events.
  n->desktop->duck(app);
  (void)events::emit_event_bool(app, names::kDictationProcessing, false);
  (void)events::emit_event_bool(app, names::kSpeechState, false);

  services::audio_command::Start start;
  start.device = config->input_device;
  start.utterance_tx = std::move(utterance_tx);
  start.speech_tx = std::move(speech_tx);
  start.cap_base = 16000;
  start.second_limit = 4000;
  start.raw_capture = config->raw_capture ? 1 : 0;
  // An automatic start ends an utterance on detected silence; a manual one leaves the end to the
  // caller.
  start.utterance_end = auto_stop ? services::UtteranceEnd::DetectedSilence : services::UtteranceEnd::Caller;
  start.preset = config->detection_preset;
  // The command goes out after the commit, so capture for this session cannot begin against the
  // old session's state.
  if (auto sent = audio_tx->send(std::move(start)); !sent) return tl::unexpected(sent.error());

  spawn([app, speech = hold(std::move(speech_rx)), auto_stop, session] {
    session::watch_speech_signals(app, std::move(*speech), auto_stop, session);
  });
  // Read before the task starts and passed in as a plain value beside the transcriber.
  const bool uses_style_prompt = transcriber->style_prompt();
  // The task outlives this function, so it holds its own copy of the language and a share of the
  // transcriber instead of references to locals.
  spawn([app, language = config->language, utterances = hold(std::move(utterance_rx)), transcriber,
         done = hold(std::move(done_tx)), uses_style_prompt, session] {
    session::transcribe_utterances(app, language, std::move(*utterances), transcriber, std::move(*done),
                                   uses_style_prompt, session);
  });
  return {};
}

}  // namespace duz::core
