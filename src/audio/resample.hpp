#pragma once
// Conversion of a mono stream at the device's rate to 16000 Hz: a 255-tap windowed-sinc
// low-pass evaluated at fractional input positions, with linear interpolation between the
// filter outputs at the two neighbouring input samples. State carries across blocks, so a
// stream may be cut into blocks of any size.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace duz::audio {

inline constexpr std::size_t kResamplerTaps = 255;
inline constexpr std::size_t kResamplerPast = kResamplerTaps - 1;  // 254 samples of past
inline constexpr float kResamplerCutoffHz = 7200.0f;
// Below this rate 7200 Hz lies above the input's own Nyquist frequency; the cut-off is then
// held at kLowRateCutoff of the input rate instead.
inline constexpr std::uint32_t kLowRateLimit = 14400;
inline constexpr float kLowRateCutoff = 0.45f;

struct ResamplePosition {
  std::size_t k;  // input index
  float f;        // fraction towards k + 1
};

struct Resampler {
  std::array<float, kResamplerTaps> taps{};  // unity gain at DC
  std::vector<float> history;                // input not yet consumed, 254 samples of past first
  double position = static_cast<double>(kResamplerPast);  // read position in `history`
  double step = 1.0;                                       // input samples per output sample
  // Working space of one call (read positions, filter outputs), kept to avoid reallocation.
  std::vector<ResamplePosition> positions;
  std::vector<float> scratch;
};

// The cut-off as a fraction of the input rate.
float resampler_cutoff(std::uint32_t input_rate);

// None for 16000 Hz (blocks pass unchanged) and for a rate of 0.
std::optional<Resampler> design_resampler(std::uint32_t input_rate);

// Clears `out`, then appends every 16 kHz sample that `block` makes available, in order.
void resample_to_16k(Resampler& resampler, std::span<const float> block, std::vector<float>& out);

}  // namespace duz::audio
