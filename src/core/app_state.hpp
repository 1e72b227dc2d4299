#pragma once
// AppState: the one record of the dictation session's shared state, created by `run` in its
// initial state and registered as `SharedAppState` (the record inside its recovering mutex).
// Every access locks it briefly; a named lock site (the `sites::` constants, each with the log
// target of its module) logs "AppState (<site>): mutex poisoned, recovering" at Error while
// the mutex is poisoned and goes on with the current values. Unnamed accesses use
// `lock_quiet()` or `lock_unpoisoned()` as their module says.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_targets.hpp"
#include "core/services/audio.hpp"
#include "core/services/desktop.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::core {

using services::AudioCommand;
using services::TextTarget;

// How a session started (one byte: shortcut 0, mic 1).
enum class RecordingTrigger : std::uint8_t { Shortcut = 0, Mic = 1 };
std::string_view wire_name(RecordingTrigger trigger);  // "shortcut", "mic"

// One session's own values, shared by its two tasks and its commit. A session may still be
// committing, or its last utterance still transcribing, after a newer session has started and
// reset AppState's per-session fields; its tasks and its commit then keep to this record, so
// they neither write into nor read from the newer session.
struct SessionMarks {
  explicit SessionMarks(std::uint64_t generation) : generation(generation) {}
  const std::uint64_t generation;
  std::atomic<bool> utterance_captured{false};
  std::atomic<std::uint64_t> samples_transcribed{0};
  std::atomic<bool> session_capped{false};
  // The managed route refused an utterance for the used-up quota: the pill's limit card is
  // the session's outcome, and no no-result report may replace it.
  std::atomic<bool> limit_reached{false};
  // An utterance's request failed with a message: its error card is the session's outcome, and
  // no no-result report may replace it (the speech and the microphone were not at fault).
  std::atomic<bool> utterance_failed{false};
  // The capture stream failed mid-session: the audio side has shown its capture-error card,
  // which names the fault better than a no-speech card would.
  std::atomic<bool> capture_failed{false};
  struct Texts {
    std::optional<Instant> speech_onset_at;
    std::string transcript;
  };
  RecoveringMutex<Texts> texts{"SessionMarks"};
};

struct AppState {
  std::optional<OneShotReceiver<std::string>> done_rx;
  std::optional<Sender<AudioCommand>> audio_cmd_tx;
  std::string transcript;
  std::optional<TextTarget> text_target;
  std::optional<TextTarget> session_target;
  std::optional<services::DuckedVolume> ducked_volume;
  std::optional<Instant> recording_started_at;
  std::optional<Instant> device_opened_at;
  std::optional<Instant> speech_onset_at;
  std::uint64_t samples_transcribed = 0;
  bool is_recording = false;
  bool utterance_captured = false;
  bool session_capped = false;
  bool cancelled = false;
  RecordingTrigger trigger = RecordingTrigger::Mic;
  // Counts the start commits: the session whose generation this is owns the fields above.
  std::uint64_t session_generation = 0;
  std::shared_ptr<SessionMarks> session_marks;
};

// A named lock site: its name (part of the poisoning message) and its module's log target.
struct LockSite {
  std::string_view name;
  std::string_view target;
};

namespace sites {
inline constexpr LockSite kSetupAudioCmdTx{"setup: audio_cmd_tx", kLogTarget};
inline constexpr LockSite kStartGuard{"start_recording_with_mode guard", kLogTarget};
inline constexpr LockSite kAudioCmdTxClone{"audio_cmd_tx clone", kLogTarget};
inline constexpr LockSite kStartCommit{"start commit", kLogTarget};
inline constexpr LockSite kSpeechOnset{"speech onset", kLogTarget};
inline constexpr LockSite kSessionCap{"session cap", kLogTarget};
inline constexpr LockSite kCancelRecording{"cancel_recording", kLogTarget};
inline constexpr LockSite kStopCommit{"stop commit", kLogTarget};
inline constexpr LockSite kDoneRxFallback{"done_rx fallback", kLogTarget};
inline constexpr LockSite kNoDoneRx{"no done_rx", kLogTarget};
inline constexpr LockSite kPostWaitTextCommit{"post-wait text commit", kLogTarget};
inline constexpr LockSite kSessionCapCheck{"session cap check", kLogTarget};
inline constexpr LockSite kMicIssueCheck{"mic-issue check", kLogTarget};
inline constexpr LockSite kWavSize{"wav size", kLogTarget};
inline constexpr LockSite kLatencyAnchors{"latency anchors", kLogTarget};
inline constexpr LockSite kCheckTextTarget{"check_text_target", kLogTarget};
inline constexpr LockSite kCaptureCurrentTextTarget{"capture_current_text_target", kLogTarget};
inline constexpr LockSite kGetDiagnostics{"get_diagnostics", kLogTarget};
inline constexpr LockSite kGetRecordingState{"get_recording_state", kHotkeyLogTarget};
inline constexpr LockSite kAuthChanged{"auth_changed", kAuthGateLogTarget};
inline constexpr LockSite kStandbyRestart{"standby restart", kConfigWatcherLogTarget};
inline constexpr LockSite kAudioThreadStartOk{"audio thread start ok", kLogTarget};
inline constexpr LockSite kAudioThreadStartFailure{"audio thread start failure", kLogTarget};
inline constexpr LockSite kDuckGuard{"audio_duck::duck guard", kAudioDuckLogTarget};
inline constexpr LockSite kDuckCommit{"audio_duck::duck commit", kAudioDuckLogTarget};
inline constexpr LockSite kDuckRestore{"audio_duck::restore", kAudioDuckLogTarget};
inline constexpr LockSite kToggleRecording{"toggle_recording", kHotkeyLogTarget};
}  // namespace sites

// The registered form of AppState: one recovering mutex named "AppState".
class SharedAppState : public RecoveringMutex<AppState> {
 public:
  SharedAppState() : RecoveringMutex<AppState>("AppState") {}
  using RecoveringMutex<AppState>::lock;
  Guard lock(const LockSite& site) { return RecoveringMutex<AppState>::lock(site.target, site.name); }
};

}  // namespace duz::core
