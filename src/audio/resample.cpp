#include "audio/resample.hpp"

#include <cmath>
#include <cstring>

namespace duz::audio {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kTiny = 1.1920929e-7f;  // 2^-23
constexpr int kCentre = 127;

using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;
constexpr std::size_t kBatch = 4 * kLanes;

inline Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// out[j] = Σ over l of base[l][j] × tap[l] for j < count, where base[l] points at the input
// that output 0 multiplies with tap l and the inputs of later outputs follow contiguously.
// Each output accumulates in single precision with l ascending, as the filter is defined;
// the lanes only compute several outputs side by side, so every path gives the same bits.
void fir_rows(const float* const* base, const float* taps, float* out, std::size_t count) {
  std::size_t j = 0;
  for (; j + kBatch <= count; j += kBatch) {
    Lanes a0{}, a1{}, a2{}, a3{};
    for (std::size_t l = 0; l < kResamplerTaps; ++l) {
      const float* p = base[l] + j;
      const Lanes t = Lanes{} + taps[l];
      a0 += load(p) * t;
      a1 += load(p + 4) * t;
      a2 += load(p + 8) * t;
      a3 += load(p + 12) * t;
    }
    store(out + j, a0);
    store(out + j + 4, a1);
    store(out + j + 8, a2);
    store(out + j + 12, a3);
  }
  for (; j < count; ++j) {
    float sum = 0.0f;
    for (std::size_t l = 0; l < kResamplerTaps; ++l) sum += base[l][j] * taps[l];
    out[j] = sum;
  }
}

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
  while (r.position + 1.0 <= static_cast<double>(n - 1)) {
    const double k = std::floor(r.position);
    pending.push_back({static_cast<std::size_t>(k), static_cast<float>(r.position - k)});
    r.position += r.step;
  }

  if (!pending.empty()) {
    const float* h = r.history.data();
    const float* taps = r.taps.data();
    const float* base[kResamplerTaps];
    out.resize(pending.size());

    const std::size_t count = pending.size();
    const std::size_t first = pending.front().k;
    const std::size_t stride = count > 1 ? pending[1].k - first : 0;
    bool whole = true;  // every position an input index at one integer stride (48 kHz and the like)
    for (std::size_t i = 0; i < count && whole; ++i) {
      whole = pending[i].f == 0.0f && pending[i].k == first + i * stride;
    }

    if (whole && stride >= 2) {
      // Outputs at first + stride·j: split the history into `stride` phases so that the
      // inputs of consecutive outputs lie side by side.
      const std::size_t per_phase = n / stride + 1;
      r.scratch.resize(stride * per_phase);
      for (std::size_t i = 0; i < n; ++i) r.scratch[(i % stride) * per_phase + i / stride] = h[i];
      for (std::size_t l = 0; l < kResamplerTaps; ++l) {
        const std::size_t idx = first - l;
        base[l] = r.scratch.data() + (idx % stride) * per_phase + idx / stride;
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
