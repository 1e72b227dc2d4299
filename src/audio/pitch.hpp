#pragma once
// YIN pitch estimation over one analysis window (800 samples at 16 kHz in the telemetry).
#include <span>

namespace duz::audio {

// Configures the level and pitch telemetry; a preview may replace the threshold and floor.
struct EnginePreviewConfig {
  float sample_rate = 16000.0f;
  float min_hz = 80.0f;
  float max_hz = 400.0f;
  float yin_threshold = 0.3f;
  float rms_floor = 0.015f;
};

struct PitchEstimate {
  bool voiced = false;
  float hz = 0.0f;       // meaningful only when voiced
  float clarity = 0.0f;  // 1 − the normalised difference at the chosen lag, 0..1
};

PitchEstimate estimate_pitch_yin(std::span<const float> samples, const EnginePreviewConfig& config);

}  // namespace duz::audio
