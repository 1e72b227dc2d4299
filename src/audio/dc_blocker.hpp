#pragma once
// First-order DC blocker on the 16 kHz stream: y = ((y₁ + x) − x₁) × 0.98, state carried
// across blocks, so a microphone's offset never reaches the detector or the utterance.
#include <span>

namespace duz::audio {

struct DcBlocker {
  float prev_in = 0.0f;
  float prev_out = 0.0f;
  float coefficient = 0.98f;
};

// Filters `samples` in place.
void dc_block(DcBlocker& state, std::span<float> samples);

}  // namespace duz::audio
