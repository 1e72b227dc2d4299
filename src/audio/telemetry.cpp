/*
 * Keeps a sliding window of the newest samples and turns it into level and pitch readings.
 * telemetry_push takes in each block, trims the window and calls compute_telemetry_frame only once
 * the period has elapsed; telemetry_json shapes a reading as JSON. The window, the pitch history
 * and the last frame time live in the tracker between calls, so blocks of one stream must arrive
 * in order.
 */
#include "audio/telemetry.hpp"

#include <algorithm>
#include <cmath>

namespace duz::audio {

json::Json telemetry_json(const AudioTelemetryEvent& event) {
  json::Json out = json::Json::object();
  out["rms"] = json::f32(event.rms);
  out["pitch_hz"] = json::optional(event.pitch_hz);
  out["confidence"] = json::f32(event.confidence);
  return out;
}

TelemetryTracker new_telemetry_tracker(const EnginePreviewConfig& config, Instant now) {
  TelemetryTracker tracker;
  // Room for a full window plus a shorter block, so appending before the trim does not reallocate.
  tracker.window.reserve(2 * kTelemetryWindow);
  tracker.voiced_history.reserve(kVoicedHistory + 1);
  tracker.config = config;
  tracker.last_frame_at = now;
  return tracker;
}

AudioTelemetryEvent compute_telemetry_frame(TelemetryTracker& tracker) {
  const std::size_t n = std::min(kTelemetryFrame, tracker.window.size());
  const std::span<const float> newest(tracker.window.data() + tracker.window.size() - n, n);
  float sum = 0.0f;
  for (float x : newest) sum += x * x;
  AudioTelemetryEvent frame;
  frame.rms = std::min(std::sqrt(sum / static_cast<float>(std::max<std::size_t>(n, 1))), 1.0f);

  if (n < kTelemetryFrame) {
    tracker.voiced_history.clear();
    return frame;
  }
  const PitchEstimate estimate = estimate_pitch_yin(newest, tracker.config);
  if (estimate.voiced) {
    if (tracker.voiced_history.size() == kVoicedHistory) tracker.voiced_history.erase(tracker.voiced_history.begin());
    tracker.voiced_history.push_back(estimate.hz);
    std::vector<float> sorted = tracker.voiced_history;
    std::sort(sorted.begin(), sorted.end());
    // One entry gives itself, two give the higher, three the middle: 110, 220, 112 yields 112,
    // which hides a one-frame octave jump.
    frame.pitch_hz = sorted[sorted.size() / 2];
  } else {
    // An unvoiced frame empties the history, so the median never mixes pitches from both sides of
    // a gap.
    tracker.voiced_history.clear();
  }
  frame.confidence = estimate.clarity;
  return frame;
}

std::optional<AudioTelemetryEvent> telemetry_push(TelemetryTracker& tracker, std::span<const float> samples,
                                                  Instant now) {
  auto& window = tracker.window;
  if (samples.size() >= kTelemetryWindow) {
    window.assign(samples.end() - kTelemetryWindow, samples.end());
  } else {
    window.insert(window.end(), samples.begin(), samples.end());
    if (window.size() > kTelemetryWindow) {
      window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(window.size() - kTelemetryWindow));
    }
  }
  // The block is already in the window here, so samples between frames still count towards the
  // next one.
  if (now - tracker.last_frame_at < kTelemetryPeriod) return std::nullopt;
  tracker.last_frame_at = now;
  return compute_telemetry_frame(tracker);
}

}  // namespace duz::audio
