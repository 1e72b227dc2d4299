/*
 * Removes a constant offset from a block in place, continuing from the state the previous block
 * left.
 */
#include "audio/dc_blocker.hpp"

namespace duz::audio {

void dc_block(DcBlocker& state, std::span<float> samples) {
  float prev_in = state.prev_in;
  float prev_out = state.prev_out;
  const float k = state.coefficient;
  for (float& x : samples) {
    // From a zero state, a constant input of 1.0 gives 0.98, 0.9604, 0.9412 and so on towards 0.
    const float y = ((prev_out + x) - prev_in) * k;
    prev_in = x;
    prev_out = y;
    x = y;
  }
  state.prev_in = prev_in;
  state.prev_out = prev_out;
}

}  // namespace duz::audio
