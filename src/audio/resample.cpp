#include "audio/resample.hpp"

#include <cmath>

namespace duz::audio {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kTiny = 1.1920929e-7f;  // 2^-23
constexpr int kCentre = 127;

// Eight lanes; unaligned and allowed to alias the float buffers they are loaded from.
using Lanes = float __attribute__((vector_size(32), aligned(4), may_alias));
constexpr std::size_t kLanes = 8;

#define DUZ_LOAD(p) (*reinterpret_cast<const Lanes*>(p))
#define DUZ_STORE(p, v) (*reinterpret_cast<Lanes*>(p) = (v))
#define DUZ_SPLAT(v) (Lanes{(v), (v), (v), (v), (v), (v), (v), (v)})

// out[j] = Σ over l of base[l][j] × tap[l] for j < count, where base[l] points at the input
// that output 0 multiplies with tap l and the inputs of later outputs follow contiguously.
// Each output accumulates in single precision with l ascending, as the filter is defined;
// the lanes only compute several outputs side by side, so every path gives the same bits.
// Built twice (AVX2 and the baseline), chosen at load time; no fused multiply-add in either.
__attribute__((target_clones("avx2", "default"))) void fir_rows(const float* const* base, const float* taps,
                                                               float* out, std::size_t count) {
  std::size_t j = 0;
  // Eight accumulators keep both adders busy despite the add latency.
  for (; j + 8 * kLanes <= count; j += 8 * kLanes) {
    Lanes a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
    for (std::size_t l = 0; l < kResamplerTaps; ++l) {
      const float* p = base[l] + j;
      const Lanes t = DUZ_SPLAT(taps[l]);
      a0 += DUZ_LOAD(p) * t;
      a1 += DUZ_LOAD(p + kLanes) * t;
      a2 += DUZ_LOAD(p + 2 * kLanes) * t;
      a3 += DUZ_LOAD(p + 3 * kLanes) * t;
      a4 += DUZ_LOAD(p + 4 * kLanes) * t;
      a5 += DUZ_LOAD(p + 5 * kLanes) * t;
      a6 += DUZ_LOAD(p + 6 * kLanes) * t;
      a7 += DUZ_LOAD(p + 7 * kLanes) * t;
    }
    DUZ_STORE(out + j, a0);
    DUZ_STORE(out + j + kLanes, a1);
    DUZ_STORE(out + j + 2 * kLanes, a2);
    DUZ_STORE(out + j + 3 * kLanes, a3);
    DUZ_STORE(out + j + 4 * kLanes, a4);
    DUZ_STORE(out + j + 5 * kLanes, a5);
    DUZ_STORE(out + j + 6 * kLanes, a6);
    DUZ_STORE(out + j + 7 * kLanes, a7);
  }
  for (; j + 4 * kLanes <= count; j += 4 * kLanes) {
    Lanes a0{}, a1{}, a2{}, a3{};
    for (std::size_t l = 0; l < kResamplerTaps; ++l) {
      const float* p = base[l] + j;
      const Lanes t = DUZ_SPLAT(taps[l]);
      a0 += DUZ_LOAD(p) * t;
      a1 += DUZ_LOAD(p + kLanes) * t;
      a2 += DUZ_LOAD(p + 2 * kLanes) * t;
      a3 += DUZ_LOAD(p + 3 * kLanes) * t;
    }
    DUZ_STORE(out + j, a0);
    DUZ_STORE(out + j + kLanes, a1);
    DUZ_STORE(out + j + 2 * kLanes, a2);
    DUZ_STORE(out + j + 3 * kLanes, a3);
  }
  for (; j + kLanes <= count; j += kLanes) {
    Lanes a{};
    for (std::size_t l = 0; l < kResamplerTaps; ++l) a += DUZ_LOAD(base[l] + j) * DUZ_SPLAT(taps[l]);
    DUZ_STORE(out + j, a);
  }
  for (; j < count; ++j) {
    float sum = 0.0f;
    for (std::size_t l = 0; l < kResamplerTaps; ++l) sum += base[l][j] * taps[l];
    out[j] = sum;
  }
}

#undef DUZ_LOAD
#undef DUZ_STORE
#undef DUZ_SPLAT

}  // namespace

float resampler_cutoff(std::uint32_t input_rate) {
  if (input_rate < kLowRateLimit) return kLowRateCutoff;
  return kResamplerCutoffHz / static_cast<float>(input_rate);
}

std::optional<Resampler> design_resampler(std::uint32_t input_rate) {
  if (input_rate == 16000 || input_rate == 0) return std::nullopt;
  Resampler r;
  const float fc = resampler_cutoff(input_rate);
  for (std::size_t i = 0; i < kResamplerTaps; ++i) {
    const float c = static_cast<float>(static_cast<int>(i) - kCentre);
    const float h = std::fabs(c) >= kTiny ? std::sin(kTwoPi * fc * c) / (c * kPi) : 2.0f * fc;
    const float a = static_cast<float>(i) * kTwoPi / static_cast<float>(kResamplerPast);
    const float w = 0.42f - 0.5f * std::cos(a) + 0.08f * std::cos(2.0f * a);
    r.taps[i] = w * h;
  }
  float s = 0.0f;
  for (float t : r.taps) s += t;
  if (std::fabs(s) > kTiny) {
    for (float& t : r.taps) t /= s;
  }
  r.history.assign(kResamplerPast, 0.0f);
  r.position = static_cast<double>(kResamplerPast);
  r.step = static_cast<double>(input_rate) / 16000.0;
  return r;
}

namespace {

// Outputs at input indices p, p + s, p + 2s, … (a whole step from a whole position: 48 kHz
// and the like). Every value here is an exact integer in double precision, so the walk's
// length follows by integer division.
void resample_whole_steps(Resampler& r, std::vector<float>& out) {
  const std::size_t n = r.history.size();
  const auto p = static_cast<std::size_t>(r.position);
  const auto s = static_cast<std::size_t>(r.step);
  if (p + 2 > n) return;
  const std::size_t count = (n - 2 - p) / s + 1;
  r.position += static_cast<double>(count) * r.step;
  out.resize(count);

  const float* h = r.history.data();
  const float* base[kResamplerTaps];
  if (s == 1) {
    for (std::size_t l = 0; l < kResamplerTaps; ++l) base[l] = h + p - l;
    fir_rows(base, r.taps.data(), out.data(), count);
    return;
  }
  // Split the history into s phases, so that the inputs of consecutive outputs lie side by
  // side: input i goes to phase i mod s, row i div s.
  const std::size_t per_phase = n / s + 1;
  r.scratch.resize(s * per_phase);
  float* __restrict split = r.scratch.data();
  const std::size_t full_rows = n / s;
  for (std::size_t row = 0; row < full_rows; ++row) {
    for (std::size_t phase = 0; phase < s; ++phase) split[phase * per_phase + row] = h[row * s + phase];
  }
  for (std::size_t i = full_rows * s; i < n; ++i) split[(i - full_rows * s) * per_phase + full_rows] = h[i];
  // Input p − l lies in phase (p − l) mod s at row (p − l) div s.
  std::size_t phase = p % s;
  const float* row_ptr = split + p / s;
  for (std::size_t l = 0; l < kResamplerTaps; ++l) {
    base[l] = row_ptr + phase * per_phase;
    if (phase == 0) {
      phase = s - 1;
      --row_ptr;
    } else {
      --phase;
    }
  }
  fir_rows(base, r.taps.data(), out.data(), count);
}

// Fractional positions: filter every input index in reach once, then interpolate between
// the outputs at k and k + 1.
void resample_fractional(Resampler& r, std::vector<float>& out) {
  const std::size_t n = r.history.size();
  auto& pending = r.positions;
  pending.clear();
  while (r.position + 1.0 <= static_cast<double>(n - 1)) {
    const double k = std::floor(r.position);
    pending.push_back({static_cast<std::size_t>(k), static_cast<float>(r.position - k)});
    r.position += r.step;
  }
  if (pending.empty()) return;

  const float* h = r.history.data();
  const float* base[kResamplerTaps];
  const std::size_t first = pending.front().k;
  const std::size_t last = pending.back().k + 1;
  r.scratch.resize(last - first + 1);
  for (std::size_t l = 0; l < kResamplerTaps; ++l) base[l] = h + first - l;
  fir_rows(base, r.taps.data(), r.scratch.data(), r.scratch.size());

  out.resize(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const float s0 = r.scratch[pending[i].k - first];
    const float f = pending[i].f;
    if (f != 0.0f) {
      const float s1 = r.scratch[pending[i].k + 1 - first];
      out[i] = (s1 - s0) * f + s0;
    } else {
      out[i] = s0;
    }
  }
}

}  // namespace

void resample_to_16k(Resampler& r, std::span<const float> block, std::vector<float>& out) {
  out.clear();
  if (block.empty()) return;
  r.history.insert(r.history.end(), block.begin(), block.end());

  if (r.step == std::floor(r.step) && r.position == std::floor(r.position)) {
    resample_whole_steps(r, out);
  } else {
    resample_fractional(r, out);
  }

  const double c = std::floor(r.position);
  if (c >= static_cast<double>(kResamplerTaps)) {
    const auto drop = static_cast<std::size_t>(c) - kResamplerPast;
    r.history.erase(r.history.begin(), r.history.begin() + static_cast<std::ptrdiff_t>(drop));
    r.position -= static_cast<double>(drop);
  }
}

}  // namespace duz::audio
