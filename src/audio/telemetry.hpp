#pragma once
// Level and pitch telemetry for the pill's waveform: the RMS of the newest 50 ms, a YIN pitch
// smoothed by a median over the last three voiced frames, and the estimator's confidence,
// at most one frame every 50 ms.
#include <optional>
#include <span>
#include <vector>

#include "audio/pitch.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace duz::audio {

inline constexpr std::size_t kTelemetryWindow = 1024;  // newest samples kept at 16 kHz
inline constexpr std::size_t kTelemetryFrame = 800;    // samples one frame reads (50 ms)
inline constexpr std::size_t kVoicedHistory = 3;
inline constexpr Duration kTelemetryPeriod = std::chrono::milliseconds(50);

// The "audio:telemetry" payload.
struct AudioTelemetryEvent {
  float rms = 0.0f;
  std::optional<float> pitch_hz;  // none when this frame is not voiced
  float confidence = 0.0f;
};

// {"rms", "pitch_hz", "confidence"}; a missing pitch and a non-finite number are null.
json::Json telemetry_json(const AudioTelemetryEvent& event);

struct TelemetryTracker {
  std::vector<float> window;          // the newest samples, at most kTelemetryWindow
  std::vector<float> voiced_history;  // recent voiced pitch estimates, oldest first
  EnginePreviewConfig config;
  Instant last_frame_at;
};

TelemetryTracker new_telemetry_tracker(const EnginePreviewConfig& config, Instant now);

// One frame from the tracker's window; updates the voiced history.
AudioTelemetryEvent compute_telemetry_frame(TelemetryTracker& tracker);

// Adds a block of 16 kHz samples to the window; when at least 50 ms have passed since the
// last frame, takes `now` as the frame's instant and answers a frame.
std::optional<AudioTelemetryEvent> telemetry_push(TelemetryTracker& tracker, std::span<const float> samples,
                                                  Instant now);

}  // namespace duz::audio
