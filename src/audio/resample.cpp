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

void resample_to_16k(Resampler& r, std::span<const float> block, std::vector<float>& out) {
  out.clear();
  if (block.empty()) return;
  r.history.insert(r.history.end(), block.begin(), block.end());
  const std::size_t n = r.history.size();

  // Walk the read position first; the filter sums are then computed in batches.
  auto& pending = r.positions;
  pending.clear();
  bool whole = false;  // every position an input index at one integer stride (48 kHz and the like)
  if (r.step == std::floor(r.step) && r.position == std::floor(r.position)) {
    whole = true;
    // A whole step from a whole position stays whole, and every value here is an exact
    // integer in double precision: the walk's length follows by integer division.
    const auto p = static_cast<std::size_t>(r.position);
    const auto s = static_cast<std::size_t>(r.step);
    if (p + 2 <= n) {
      const std::size_t count = (n - 2 - p) / s + 1;
      pending.resize(count);
      for (std::size_t i = 0; i < count; ++i) pending[i] = {p + i * s, 0.0f};
      r.position += static_cast<double>(count) * r.step;
    }
  } else {
    while (r.position + 1.0 <= static_cast<double>(n - 1)) {
      const double k = std::floor(r.position);
      pending.push_back({static_cast<std::size_t>(k), static_cast<float>(r.position - k)});
      r.position += r.step;
    }
  }

  if (!pending.empty()) {
    const float* h = r.history.data();
    const float* taps = r.taps.data();
    const float* base[kResamplerTaps];
    out.resize(pending.size());

    const std::size_t count = pending.size();
    const std::size_t first = pending.front().k;
    const std::size_t stride = count > 1 ? pending[1].k - first : 0;

    if (whole && stride >= 2) {
      // Outputs at first + stride·j: split the history into `stride` phases so that the
      // inputs of consecutive outputs lie side by side.
      const std::size_t per_phase = n / stride + 1;
      r.scratch.resize(stride * per_phase);
      for (std::size_t phase = 0; phase < stride; ++phase) {
        float* __restrict dst = r.scratch.data() + phase * per_phase;
        const float* __restrict src = h;
        const std::size_t rows = (n - phase + stride - 1) / stride;
        for (std::size_t m = 0; m < rows; ++m) dst[m] = src[phase + m * stride];
      }
      // Input index first − l lies in phase (first − l) mod stride at row (first − l) div stride.
      std::size_t phase = first % stride;
      std::size_t row = first / stride;
      for (std::size_t l = 0; l < kResamplerTaps; ++l) {
        base[l] = r.scratch.data() + phase * per_phase + row;
        if (phase == 0) {
          phase = stride - 1;
          --row;
        } else {
          --phase;
        }
      }
      fir_rows(base, taps, out.data(), count);
    } else if (whole) {
      for (std::size_t l = 0; l < kResamplerTaps; ++l) base[l] = h + first - l;
      fir_rows(base, taps, out.data(), count);
    } else {
      // Fractional positions: filter every input index in reach once, then interpolate
      // between the outputs at k and k + 1.
      const std::size_t last = pending.back().k + 1;
      r.scratch.resize(last - first + 1);
      for (std::size_t l = 0; l < kResamplerTaps; ++l) base[l] = h + first - l;
      fir_rows(base, taps, r.scratch.data(), r.scratch.size());
      for (std::size_t i = 0; i < count; ++i) {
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
  }

  const double c = std::floor(r.position);
  if (c >= static_cast<double>(kResamplerTaps)) {
    const auto drop = static_cast<std::size_t>(c) - kResamplerPast;
    r.history.erase(r.history.begin(), r.history.begin() + static_cast<std::ptrdiff_t>(drop));
    r.position -= static_cast<double>(drop);
  }
}

}  // namespace duz::audio
