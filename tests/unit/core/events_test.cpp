/*
 * Pins the exact JSON text of the event payloads and checks a selection of event names against the
 * framework's own rule. Each payload is built as a plain struct, turned into JSON by to_json and
 * compared as a dumped string, so key order, spacing and number format count as much as the
 * values. No fixture, thread or shared state takes part, so the tests do not depend on each
 * other's order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/events.hpp"

namespace duz::core::events {
namespace {

using json::dump;

TEST(EventPayloads, WrittenCompactInRecordOrderWithNonFiniteAsNull) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    json::Json payload;
    const char* text;
  };
  // The telemetry rows reach null in three ways: a required float that is NaN or infinite, an
  // empty optional, and an optional that does hold a value but holds NaN. They also fix the number
  // format: 0.1f is written as 0.1, without the digits it would gain as a double, and 1.0f keeps
  // its ".0".
  const Case cases[] = {
      {to_json(RecordingStateEvent{true, RecordingTrigger::Shortcut}), R"({"recording":true,"trigger":"shortcut"})"},
      {to_json(RecordingStateEvent{false, RecordingTrigger::Mic}), R"({"recording":false,"trigger":"mic"})"},
      {to_json(MicIssueEvent{MicIssueReason::NoSpeech, "Mic \"A\""}), R"({"reason":"no-speech","device":"Mic \"A\""})"},
      {to_json(MicIssueEvent{MicIssueReason::CaptureError, "x"}), R"({"reason":"capture-error","device":"x"})"},
      {to_json(AudioTelemetryEvent{nan, 220.5f, 0.1f}), R"({"rms":null,"pitch_hz":220.5,"confidence":0.1})"},
      {to_json(AudioTelemetryEvent{0.25f, std::nullopt, inf}), R"({"rms":0.25,"pitch_hz":null,"confidence":null})"},
      {to_json(AudioTelemetryEvent{0.3f, nan, 1.0f}), R"({"rms":0.3,"pitch_hz":null,"confidence":1.0})"},
      {to_json(UpdateAvailablePayload{"0.2.0", 1765000000000ull}), R"({"version":"0.2.0","found_at":1765000000000})"},
      {to_json(UpdaterProgressPayload{}), R"({"percent":null})"},
      {to_json(UpdaterProgressPayload{std::uint8_t{100}}), R"({"percent":100})"},
      {to_json(UpdaterErrorPayload{"boom"}), R"({"message":"boom"})"},
      {to_json(services::QuotaSnapshot{10, 10, 0, "2026-01-05T00:00:00Z"}),
       R"({"used":10,"limit":10,"remaining":0,"resetsAt":"2026-01-05T00:00:00Z"})"},
      {to_json(TranscriptionMetrics{1000, 16000, 12, 5}),
       R"({"audio_ms":1000,"sample_count":16000,"transcription_ms":12,"text_chars":5})"},
      {to_json(DownloadProgress{"base.en", 5, std::nullopt, std::nullopt, "downloading"}),
       R"({"model_id":"base.en","downloaded_bytes":5,"total_bytes":null,"percent":null,"status":"downloading"})"},
      {to_json(DownloadProgress{"base.en", 1, 1, 100.0f, "complete"}),
       R"({"model_id":"base.en","downloaded_bytes":1,"total_bytes":1,"percent":100.0,"status":"complete"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.payload), c.text);
}

TEST(EventPayloads, DictationMetricsKeepTheirThirteenKeysInOrder) {
  // Fields not set below show up as 0, so the text also pins the struct's defaults.
  DictationMetrics m;
  m.recording_ms = 1;
  m.auto_paste = true;
  // The largest 64-bit value must come out digit for digit; a detour through a double would round
  // it up to 18446744073709551616.
  m.dropped_audio_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(dump(to_json(m)),
            R"({"recording_ms":1,"device_open_ms":0,"speech_onset_ms":0,"intent_to_text_ms":0,)"
            R"("wait_for_transcription_ms":0,"probe_ms":0,"insert_ms":0,"total_ms":0,"text_chars":0,"wav_bytes":0,)"
            R"("auto_paste":true,"capture_gaps":0,"dropped_audio_ms":18446744073709551615})");
}

TEST(EventNames, EveryNameOfTheListPassesTheFrameworksCheck) {
  for (auto name : {names::kRecordingState, names::kDictationSessionCapped, names::kLocalModelDownloadProgress,
                    names::kDeepLinkNewUrl, names::kError, names::kTextTargetState, names::kUpdaterUpToDate}) {
    // The name is added to the message because a failure in the loop would not show which entry
    // was refused.
    EXPECT_TRUE(framework::is_valid_event_name(name)) << name;
  }
}

}  // namespace
}  // namespace duz::core::events
