#include "audio/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace duz::audio {
namespace {

// round(x) half away from zero; negative and not-a-number taken as 0.
std::size_t lag_from(float x) {
  const float r = std::round(x);
  if (!(r > 0.0f)) return 0;
  if (r >= 1e9f) return static_cast<std::size_t>(1e9);
  return static_cast<std::size_t>(r);
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Eight lanes; unaligned and allowed to alias the float buffers they are loaded from.
using Lanes = float __attribute__((vector_size(32), aligned(4), may_alias));
constexpr std::size_t kLanes = 8;

#define DUZ_LOAD(p) (*reinterpret_cast<const Lanes*>(p))
#define DUZ_STORE(p, v) (*reinterpret_cast<Lanes*>(p) = (v))
#define DUZ_SPLAT(v) (Lanes{(v), (v), (v), (v), (v), (v), (v), (v)})

// d[τ] = Σ over l < w of (x[l] − x[l + τ])² for τ = 1..tau_max, each sum accumulated in
// single precision with l ascending; lanes hold neighbouring lags, so the order per lag is
// the plain loop's and the results are the same bits. Built twice (AVX2 and the baseline),
// chosen at load time; no fused multiply-add in either.
__attribute__((target_clones("avx2", "default"))) void difference(const float* x, std::size_t w,
                                                                 std::size_t tau_max, float* d) {
  d[0] = 0.0f;
  std::size_t tau = 1;
  for (; tau + 4 * kLanes - 1 <= tau_max; tau += 4 * kLanes) {
    Lanes a0{}, a1{}, a2{}, a3{};
    for (std::size_t l = 0; l < w; ++l) {
      const Lanes xl = DUZ_SPLAT(x[l]);
      const float* p = x + l + tau;
      const Lanes d0 = xl - DUZ_LOAD(p);
      const Lanes d1 = xl - DUZ_LOAD(p + kLanes);
      const Lanes d2 = xl - DUZ_LOAD(p + 2 * kLanes);
      const Lanes d3 = xl - DUZ_LOAD(p + 3 * kLanes);
      a0 += d0 * d0;
      a1 += d1 * d1;
      a2 += d2 * d2;
      a3 += d3 * d3;
    }
    DUZ_STORE(d + tau, a0);
    DUZ_STORE(d + tau + kLanes, a1);
    DUZ_STORE(d + tau + 2 * kLanes, a2);
    DUZ_STORE(d + tau + 3 * kLanes, a3);
  }
  for (; tau + kLanes - 1 <= tau_max; tau += kLanes) {
    Lanes a{};
    for (std::size_t l = 0; l < w; ++l) {
      const Lanes diff = DUZ_SPLAT(x[l]) - DUZ_LOAD(x + l + tau);
      a += diff * diff;
    }
    DUZ_STORE(d + tau, a);
  }
  for (; tau <= tau_max; ++tau) {
    float sum = 0.0f;
    for (std::size_t l = 0; l < w; ++l) {
      const float diff = x[l] - x[l + tau];
      sum += diff * diff;
    }
    d[tau] = sum;
  }
}

#undef DUZ_LOAD
#undef DUZ_STORE
#undef DUZ_SPLAT

}  // namespace

PitchEstimate estimate_pitch_yin(std::span<const float> samples, const EnginePreviewConfig& config) {
  const std::size_t n = samples.size();
  const std::size_t tau_max = lag_from(config.sample_rate / config.min_hz);
  const std::size_t tau_min = lag_from(config.sample_rate / config.max_hz);
  // An empty lag range (a minimum above the maximum) has no dip to find either.
  if (tau_min == 0 || tau_max + 1 >= n || tau_min > tau_max) return {};

  const float* x = samples.data();
  float e = 0.0f;
  for (std::size_t i = 0; i < n; ++i) e += x[i] * x[i];
  const std::size_t w = n - tau_max;

  thread_local std::vector<float> d;
  thread_local std::vector<float> c;
  d.resize(tau_max + 1);
  c.resize(tau_max + 1);
  difference(x, w, tau_max, d.data());

  c[0] = 1.0f;
  float running = 0.0f;
  for (std::size_t tau = 1; tau <= tau_max; ++tau) {
    running += d[tau];
    c[tau] = running > 0.0f ? d[tau] * static_cast<float>(tau) / running : 1.0f;
  }

  std::size_t b = 0;
  bool found = false;
  for (std::size_t tau = tau_min; tau <= tau_max; ++tau) {
    if (c[tau] < config.yin_threshold) {
      b = tau;
      found = true;
      break;
    }
  }
  if (!found) {
    std::size_t best = tau_min;
    for (std::size_t tau = tau_min + 1; tau <= tau_max; ++tau) {
      if (c[tau] < c[best]) best = tau;
    }
    return {false, 0.0f, clamp01(1.0f - c[best])};
  }
  while (b < tau_max && c[b + 1] < c[b]) ++b;

  float lag = static_cast<float>(b);
  if (b < tau_max) {
    const float p = c[b - 1];
    const float q = c[b];
    const float r = c[b + 1];
    const float den = p - 2.0f * q + r;
    if (std::fabs(den) >= 1e-9f) lag = static_cast<float>(b) + (p - r) * 0.5f / den;
  }
  const float hz = config.sample_rate / lag;
  const float rms = std::sqrt(e / static_cast<float>(n));
  const bool voiced = hz >= config.min_hz && hz <= config.max_hz && rms >= config.rms_floor;
  return {voiced, hz, clamp01(1.0f - c[b])};
}

}  // namespace duz::audio
