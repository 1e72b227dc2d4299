/*
 * Turns typed records into JSON and sends them to the pages. Each typed emitter pairs one event
 * name with one to_json overload, and all emitters end in emit_event, the single place that checks
 * the application handle and calls the framework. No state is kept here, and a failure comes back
 * as text in the result.
 */
#include "core/events.hpp"

namespace duz::core::events {

using json::Json;

// Any value other than CaptureError becomes "no-speech", so a new reason needs its own branch.
std::string_view wire_name(MicIssueReason reason) {
  return reason == MicIssueReason::CaptureError ? "capture-error" : "no-speech";
}

// The trigger's text comes from the overload in core, not the one above, and is copied into a
// string that the payload owns.
Json to_json(const RecordingStateEvent& e) {
  return Json{{"recording", e.recording}, {"trigger", std::string(core::wire_name(e.trigger))}};
}

Json to_json(const MicIssueEvent& e) {
  return Json{{"reason", std::string(wire_name(e.reason))}, {"device", e.device}};
}

// An absent pitch keeps its key with a null value, so pages can rely on all three keys being
// present.
Json to_json(const AudioTelemetryEvent& e) {
  return Json{{"rms", json::f32(e.rms)}, {"pitch_hz", json::optional(e.pitch_hz)}, {"confidence", json::f32(e.confidence)}};
}

Json to_json(const UpdateAvailablePayload& e) { return Json{{"version", e.version}, {"found_at", e.found_at}}; }

// An unknown percentage is sent as null, which a page can tell from 0.
Json to_json(const UpdaterProgressPayload& e) { return Json{{"percent", json::optional(e.percent)}}; }

Json to_json(const UpdaterErrorPayload& e) { return Json{{"message", e.message}}; }

Json to_json(const TranscriptionMetrics& e) {
  return Json{{"audio_ms", e.audio_ms},
              {"sample_count", e.sample_count},
              {"transcription_ms", e.transcription_ms},
              {"text_chars", e.text_chars}};
}

// The keys are spelled by hand and form the contract with the pages: renaming a field leaves the
// event as it is, and a new field isn't sent until it is added here.
Json to_json(const DictationMetrics& e) {
  return Json{{"recording_ms", e.recording_ms},
              {"device_open_ms", e.device_open_ms},
              {"speech_onset_ms", e.speech_onset_ms},
              {"intent_to_text_ms", e.intent_to_text_ms},
              {"wait_for_transcription_ms", e.wait_for_transcription_ms},
              {"probe_ms", e.probe_ms},
              {"insert_ms", e.insert_ms},
              {"total_ms", e.total_ms},
              {"text_chars", e.text_chars},
              {"wav_bytes", e.wav_bytes},
              {"auto_paste", e.auto_paste},
              {"capture_gaps", e.capture_gaps},
              {"dropped_audio_ms", e.dropped_audio_ms}};
}

// Size and percentage are optional independently; neither is computed from the other here.
Json to_json(const DownloadProgress& e) {
  return Json{{"model_id", e.model_id},
              {"downloaded_bytes", e.downloaded_bytes},
              {"total_bytes", json::optional(e.total_bytes)},
              {"percent", json::optional(e.percent)},
              {"status", e.status}};
}

// "resetsAt" is camel case, unlike the snake case keys of the other payloads; a page must read it
// in exactly this form.
Json to_json(const services::QuotaSnapshot& q) {
  return Json{{"used", q.used}, {"limit", q.limit}, {"remaining", q.remaining}, {"resetsAt", q.resets_at}};
}

// A null handle gives an error instead of being dereferenced, so the emitters below need no check
// of their own.
EmitResult emit_event(const AppHandle& app, std::string_view name, const Json& payload) {
  if (!app) return tl::unexpected(std::string("no application to emit to"));
  return app->emit(name, payload);
}

// The nullptr becomes a JSON null: the event carries no data but still has a payload.
EmitResult emit_event_unit(const AppHandle& app, std::string_view name) { return emit_event(app, name, nullptr); }

EmitResult emit_event_bool(const AppHandle& app, std::string_view name, bool value) {
  return emit_event(app, name, Json(value));
}

// Takes the text by value and moves it into the payload, so a caller that is done with its string
// can avoid a copy.
EmitResult emit_event_string(const AppHandle& app, std::string_view name, std::string text) {
  return emit_event(app, name, Json(std::move(text)));
}

// Copies the view, so the viewed text needs to live only for this call.
EmitResult emit_event_str(const AppHandle& app, std::string_view name, std::string_view text) {
  return emit_event(app, name, Json(std::string(text)));
}

EmitResult emit_recording_state(const AppHandle& app, bool recording, RecordingTrigger trigger) {
  return emit_event(app, names::kRecordingState, to_json(RecordingStateEvent{recording, trigger}));
}

EmitResult emit_mic_issue(const AppHandle& app, const MicIssueEvent& event) {
  return emit_event(app, names::kDictationMicIssue, to_json(event));
}

EmitResult emit_audio_telemetry(const AppHandle& app, const AudioTelemetryEvent& event) {
  return emit_event(app, names::kAudioTelemetry, to_json(event));
}

EmitResult emit_update_available(const AppHandle& app, const UpdateAvailablePayload& payload) {
  return emit_event(app, names::kUpdaterAvailable, to_json(payload));
}

EmitResult emit_updater_progress(const AppHandle& app, const UpdaterProgressPayload& payload) {
  return emit_event(app, names::kUpdaterProgress, to_json(payload));
}

EmitResult emit_updater_error(const AppHandle& app, const UpdaterErrorPayload& payload) {
  return emit_event(app, names::kUpdaterError, to_json(payload));
}

// The payload is the bare array of strings, not an object with a key.
EmitResult emit_deep_link_urls(const AppHandle& app, const std::vector<std::string>& urls) {
  return emit_event(app, names::kDeepLinkNewUrl, Json(urls));
}

// The whole snapshot is sent, so a page can show usage and reset time without asking again.
EmitResult emit_limit_reached(const AppHandle& app, const services::QuotaSnapshot& quota) {
  return emit_event(app, names::kDictationLimitReached, to_json(quota));
}

EmitResult emit_transcription_metrics(const AppHandle& app, const TranscriptionMetrics& metrics) {
  return emit_event(app, names::kMetricsTranscription, to_json(metrics));
}

EmitResult emit_dictation_metrics(const AppHandle& app, const DictationMetrics& metrics) {
  return emit_event(app, names::kMetricsDictation, to_json(metrics));
}

EmitResult emit_download_progress(const AppHandle& app, const DownloadProgress& progress) {
  return emit_event(app, names::kLocalModelDownloadProgress, to_json(progress));
}

}  // namespace duz::core::events
