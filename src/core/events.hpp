/*
 * Defines the contract between the core and its pages: event names, the records behind the larger
 * payloads, and the functions that send them. Events with a record have an emitter that fixes both
 * name and payload, so the two can't be mismatched. The remaining names go through the generic
 * emitters, where the caller must choose the payload form the page expects. Records are plain
 * values with defaults, filled by the caller and read once when emitted.
 */
#pragma once
// Events to the web pages: the names the core emits, the typed payload records, and the emit
// operations. Emitters name the event and hand a record; the payload is written here through
// duz::json (compact, keys in record order, 32-bit floats in shortest form, non-finite and
// absent values as null) and the framework checks the name and delivers it to every page.
// Every caller ignores a failed emit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/app_state.hpp"
#include "core/services/transcription.hpp"
#include "framework/app.hpp"
#include "util/json.hpp"

namespace duz::core::events {

using EmitResult = tl::expected<void, std::string>;
using framework::AppHandle;

// Event names.
namespace names {
inline constexpr std::string_view kRecordingState = "recording:state";
// Has no record or typed emitter here; the same holds for the other names that no emit operation
// below is built for.
inline constexpr std::string_view kSpeechState = "speech:state";
inline constexpr std::string_view kDictationProcessing = "dictation:processing";
inline constexpr std::string_view kTranscriptionPartial = "transcription:partial";
inline constexpr std::string_view kTranscriptionFinal = "transcription:final";
// Carries a quota snapshot, whose record belongs to the services and not to this header.
inline constexpr std::string_view kDictationLimitReached = "dictation:limit-reached";
inline constexpr std::string_view kDictationMicIssue = "dictation:mic-issue";
inline constexpr std::string_view kDictationUnintelligible = "dictation:unintelligible";
inline constexpr std::string_view kDictationNoTarget = "dictation:no-target";
inline constexpr std::string_view kDictationSessionCapped = "dictation:session-capped";
inline constexpr std::string_view kMetricsTranscription = "metrics:transcription";
inline constexpr std::string_view kMetricsDictation = "metrics:dictation";
inline constexpr std::string_view kHistoryChanged = "history:changed";
inline constexpr std::string_view kAuthRequired = "auth:required";
inline constexpr std::string_view kAuthChanged = "auth:changed";
inline constexpr std::string_view kAudioTelemetry = "audio:telemetry";
inline constexpr std::string_view kPttArmed = "ptt:armed";
inline constexpr std::string_view kHotkeyRightAlt = "hotkey:right-alt";
inline constexpr std::string_view kPillOutsideClick = "pill:outside-click";
inline constexpr std::string_view kTrayPasteLast = "tray:paste-last";
inline constexpr std::string_view kDashboardGoto = "dashboard:goto";
inline constexpr std::string_view kTextTargetState = "text-target:state";
inline constexpr std::string_view kUpdaterAvailable = "updater:available";
inline constexpr std::string_view kUpdaterProgress = "updater:progress";
inline constexpr std::string_view kUpdaterReady = "updater:ready";
inline constexpr std::string_view kUpdaterUpToDate = "updater:up-to-date";
inline constexpr std::string_view kUpdaterError = "updater:error";
inline constexpr std::string_view kLocalModelDownloadProgress = "local-model:download-progress";
// The payload is a bare string with the failure's text, as sent when a shortcut can't start a
// recording.
inline constexpr std::string_view kError = "error";
// Written like an address, unlike the "group:event" form of most names; pages must subscribe to
// this exact text.
inline constexpr std::string_view kDeepLinkNewUrl = "deep-link://new-url";
}  // namespace names

// Sent with the state after the change: true for recording, false for stopped, plus what triggered
// it.
struct RecordingStateEvent {
  bool recording = false;
  RecordingTrigger trigger = RecordingTrigger::Mic;
};

// Only the names from wire_name reach the pages; the numbers stay inside the program.
enum class MicIssueReason : std::uint8_t { CaptureError = 0, NoSpeech = 1 };
std::string_view wire_name(MicIssueReason reason);  // "capture-error", "no-speech"

struct MicIssueEvent {
  MicIssueReason reason = MicIssueReason::CaptureError;
  // Left empty, it is sent as an empty string, not as null.
  std::string device;
};

// The two plain floats are always sent as numbers when finite; only the pitch has an absent state.
struct AudioTelemetryEvent {
  float rms = 0;
  std::optional<float> pitch_hz;  // absent while unvoiced
  float confidence = 0;
};

struct UpdateAvailablePayload {
  std::string version;
  std::uint64_t found_at = 0;
};

struct UpdaterProgressPayload {
  // Absent means the progress is unknown and is sent as null; 0 means known and not yet begun. The
  // type doesn't limit the value to 100, so the caller must.
  std::optional<std::uint8_t> percent;
};

struct UpdaterErrorPayload {
  std::string message;
};

// Covers the transcription step alone; DictationMetrics covers the session around it.
struct TranscriptionMetrics {
  std::uint64_t audio_ms = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t transcription_ms = 0;
  std::uint64_t text_chars = 0;
};

// Fields ending in _ms are durations in milliseconds. All start at 0, so a step that was skipped
// or not measured looks the same to a page as one that took no time.
struct DictationMetrics {
  std::uint64_t recording_ms = 0;
  std::uint64_t device_open_ms = 0;
  std::uint64_t speech_onset_ms = 0;
  std::uint64_t intent_to_text_ms = 0;
  std::uint64_t wait_for_transcription_ms = 0;
  std::uint64_t probe_ms = 0;
  std::uint64_t insert_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t text_chars = 0;
  std::uint64_t wav_bytes = 0;
  bool auto_paste = false;
  // A count of gaps, while the next field gives a length of time.
  std::uint64_t capture_gaps = 0;
  std::uint64_t dropped_audio_ms = 0;
};

// One snapshot of a running download. With 50 bytes fetched and no known total, total_bytes is
// null, and percent is null too unless the caller sets it.
struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  // Set by the caller; nothing here checks it against the byte counts.
  std::optional<float> percent;
  std::string status;  // "downloading", "complete"
};

// Payload writers (keys in record order).
json::Json to_json(const RecordingStateEvent& e);
// Adding a field to a record takes a matching line in its writer, or the pages never see it.
json::Json to_json(const MicIssueEvent& e);
json::Json to_json(const AudioTelemetryEvent& e);
json::Json to_json(const UpdateAvailablePayload& e);
json::Json to_json(const UpdaterProgressPayload& e);
json::Json to_json(const UpdaterErrorPayload& e);
json::Json to_json(const TranscriptionMetrics& e);
json::Json to_json(const DictationMetrics& e);
json::Json to_json(const DownloadProgress& e);
json::Json to_json(const services::QuotaSnapshot& q);

// Emit operations.
EmitResult emit_event(const AppHandle& app, std::string_view name, const json::Json& payload);
// Sends null as the payload, for events whose name says everything.
EmitResult emit_event_unit(const AppHandle& app, std::string_view name);
// The bool and string forms have separate names because, as overloads, a string literal would
// convert to bool in preference to std::string.
EmitResult emit_event_bool(const AppHandle& app, std::string_view name, bool value);
EmitResult emit_event_string(const AppHandle& app, std::string_view name, std::string text);
// For literals and borrowed text; the form above suits a string the caller can give away.
EmitResult emit_event_str(const AppHandle& app, std::string_view name, std::string_view text);
EmitResult emit_recording_state(const AppHandle& app, bool recording, RecordingTrigger trigger);
EmitResult emit_mic_issue(const AppHandle& app, const MicIssueEvent& event);
EmitResult emit_audio_telemetry(const AppHandle& app, const AudioTelemetryEvent& event);
EmitResult emit_update_available(const AppHandle& app, const UpdateAvailablePayload& payload);
EmitResult emit_updater_progress(const AppHandle& app, const UpdaterProgressPayload& payload);
EmitResult emit_updater_error(const AppHandle& app, const UpdaterErrorPayload& payload);
// An empty list still emits an event.
EmitResult emit_deep_link_urls(const AppHandle& app, const std::vector<std::string>& urls);
EmitResult emit_limit_reached(const AppHandle& app, const services::QuotaSnapshot& quota);
EmitResult emit_transcription_metrics(const AppHandle& app, const TranscriptionMetrics& metrics);
EmitResult emit_dictation_metrics(const AppHandle& app, const DictationMetrics& metrics);
EmitResult emit_download_progress(const AppHandle& app, const DownloadProgress& progress);

}  // namespace duz::core::events
