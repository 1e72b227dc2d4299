/*
 * Checks the conversion to 16 kHz and the DC blocker, both of which carry state from block to
 * block. A plain one-output-at-a-time model supplies the expected bits for the resampler, and a
 * helper replays the same input in different block sizes to show that the split does not matter.
 * Other tests look at output counts, the filter's frequency response and tone levels. Output
 * counts follow from the start position of 254 and the one sample of look-ahead that interpolation
 * needs.
 */
#include <cmath>
#include <complex>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "audio/dc_blocker.hpp"
#include "audio/resample.hpp"
#include "audio_test_support.hpp"

namespace duz::audio {
namespace {

using testing::sine;

// The resampling step as the algorithm states it, one output at a time: the oracle for the
// batched kernels, which must give the same bits.
std::vector<float> reference_resample(Resampler r, const std::vector<float>& block) {
  // The resampler arrives by value, so the caller's history and position stay fresh for the kernel
  // run that follows.
  std::vector<float> out;
  r.history.insert(r.history.end(), block.begin(), block.end());
  const std::size_t n = r.history.size();
  // Float addition is not associative, so the terms must be added in this order, from l = 0 up,
  // for a bit-exact comparison.
  auto sum_at = [&](std::size_t k) {
    float s = 0.0f;
    for (std::size_t l = 0; l < kResamplerTaps; ++l) s += r.history[k - l] * r.taps[l];
    return s;
  };
  // Interpolation reads sample k + 1, so an output needs position + 1 to be a valid index. With
  // 254 zeros of history, one input gives n = 255 and 255 > 254, no output; two inputs give n =
  // 256 and one output.
  while (r.position + 1 <= static_cast<double>(n - 1)) {
    const double kd = std::floor(r.position);
    const auto k = static_cast<std::size_t>(kd);
    const float f = static_cast<float>(r.position - kd);
    const float s0 = sum_at(k);
    out.push_back(f != 0.0f ? (sum_at(k + 1) - s0) * f + s0 : s0);
    r.position += r.step;
  }
  return out;
}

std::vector<float> run_in_blocks(std::uint32_t rate, const std::vector<float>& input, const std::vector<std::size_t>& sizes) {
  auto r = design_resampler(rate);
  std::vector<float> all, out;
  std::size_t at = 0, i = 0;
  // Block sizes are used in rotation until the input runs out, with the last block cut to fit.
  // Each call replaces the contents of `out`, hence the copy into `all`.
  while (at < input.size()) {
    const std::size_t n = std::min(sizes[i++ % sizes.size()], input.size() - at);
    resample_to_16k(*r, std::span(input).subspan(at, n), out);
    all.insert(all.end(), out.begin(), out.end());
    at += n;
  }
  return all;
}

TEST(Resampler, NoneAtSixteenKilohertzOrRateZero) {
  EXPECT_FALSE(design_resampler(16000));
  EXPECT_FALSE(design_resampler(0));
  auto r = design_resampler(48000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->step, 3.0);
  EXPECT_EQ(r->position, 254.0);
  EXPECT_EQ(r->history, std::vector<float>(254, 0.0f));
  EXPECT_NEAR(std::accumulate(r->taps.begin(), r->taps.end(), 0.0), 1.0, 1e-5);
  EXPECT_EQ(design_resampler(44100)->step, 2.75625);
}

TEST(Resampler, BatchedPathsMatchTheOneByOneAlgorithm) {
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 32000u, 44100u, 48000u, 96000u}) {
    const auto input = testing::noise(5000, 0.8f, rate);
    auto r = design_resampler(rate);
    // Must run before the kernel call below, which advances the state of *r.
    const auto want = reference_resample(*r, input);
    std::vector<float> got;
    resample_to_16k(*r, input, got);
    ASSERT_EQ(got.size(), want.size()) << rate;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << rate << " Hz, output " << i;
  }
}

TEST(Resampler, FortyEightKilohertzGivesOneOutputPerThreeInputsOverAnySplit) {
  const auto input = sine(440.0, 0.5, 4800, 48000.0);
  const auto whole = run_in_blocks(48000, input, {4800});
  ASSERT_EQ(whole.size(), 1600u);
  for (const auto& split : std::vector<std::vector<std::size_t>>{{1}, {2}, {479, 4321}, {4096}, {7, 300, 1, 33}}) {
    // Exact equality is possible here because the step is the whole number 3, so positions carry
    // no rounding error.
    EXPECT_EQ(run_in_blocks(48000, input, split), whole);
  }
}

TEST(Resampler, FortyFourKilohertzCountAndInterpolation) {
  const auto input = sine(440.0, 0.5, 44100, 44100.0);
  const auto whole = run_in_blocks(44100, input, {44100});
  // floor((N − 2) / step) + 1 outputs for N inputs.
  EXPECT_EQ(whole.size(), static_cast<std::size_t>(std::floor((44100.0 - 2.0) / 2.75625)) + 1);
  // The step 2.75625 has no exact binary form, so positions carry rounding and the parts are
  // compared with a tolerance.
  for (const auto& split : std::vector<std::vector<std::size_t>>{{1}, {441}, {4096}, {3, 1000}}) {
    const auto parts = run_in_blocks(44100, input, split);
    ASSERT_EQ(parts.size(), whole.size());
    for (std::size_t i = 0; i < parts.size(); ++i) ASSERT_NEAR(parts[i], whole[i], 1e-5f) << i;
  }
  // A 440 Hz tone comes out as a 440 Hz tone at 16 kHz (past the start-up ramp).
  const auto expected = sine(440.0, 0.5, whole.size(), 16000.0);
  const std::size_t lag = 46;  // 127 input samples of filter delay ≈ 46 outputs
  double err = 0;
  // 127 / 2.75625 is 46.08, not 46; the leftover shift is about 0.013 rad at 440 Hz, an error near
  // 0.007 at amplitude 0.5, which the limit of 0.01 allows.
  for (std::size_t i = 200; i + lag < whole.size(); ++i) err = std::max(err, std::abs(double(whole[i + lag]) - expected[i]));
  EXPECT_LT(err, 0.01);
}

TEST(Resampler, ConstantSettlesToItselfAndOneSampleMayWait) {
  auto r = design_resampler(48000);
  std::vector<float> out;
  resample_to_16k(*r, std::vector<float>(3000, 1.0f), out);
  // Output i reads back to history index 3i, so from i = 85 on the 254 start-up zeros are out of
  // the filter's reach.
  for (std::size_t i = 90; i < out.size(); ++i) ASSERT_NEAR(out[i], 1.0f, 1e-5f) << i;

  auto fresh = design_resampler(48000);
  resample_to_16k(*fresh, std::vector<float>{0.5f}, out);
  EXPECT_TRUE(out.empty());
  resample_to_16k(*fresh, std::vector<float>{0.5f}, out);
  EXPECT_EQ(out.size(), 1u);
  resample_to_16k(*fresh, {}, out);
  EXPECT_TRUE(out.empty());
}

// |H(f)| of the taps at f cycles per input sample.
double response(const Resampler& r, double f) {
  std::complex<double> h = 0;
  for (std::size_t i = 0; i < kResamplerTaps; ++i) h += double(r.taps[i]) * std::polar(1.0, -testing::kTau * f * double(i));
  return std::abs(h);
}

TEST(Resampler, LowRatesAreFilteredNotAmplified) {
  for (std::uint32_t rate : {8000u, 11025u, 12000u, 14399u}) {
    EXPECT_EQ(resampler_cutoff(rate), kLowRateCutoff) << rate;
    auto r = design_resampler(rate);
    double worst = 0;
    // Sweeps from DC to half the input rate, the whole band a sampled signal can hold.
    for (double f = 0; f <= 0.5; f += 0.002) worst = std::max(worst, response(*r, f));
    EXPECT_LT(worst, 1.01) << rate << " Hz";
  }
  // 7200 / 14400 is exactly 0.5, the top of that band; any lower rate would push the quotient past
  // it, so those rates use the fixed cut-off.
  for (std::uint32_t rate : {14400u, 22050u, 44100u, 48000u, 96000u}) EXPECT_EQ(resampler_cutoff(rate), 7200.0f / float(rate));

  // Tones from an 8 kHz headset are never boosted (the uncapped cut-off gave about +6 dB from
  // 1 to 3.5 kHz). The linear interpolation between filter outputs still softens the upper
  // band a little, by design.
  for (double hz : {1000.0, 2000.0, 3000.0, 3500.0}) {
    const auto input = sine(hz, 0.25, 8000, 8000.0);
    auto r = design_resampler(8000);
    std::vector<float> out;
    resample_to_16k(*r, input, out);
    ASSERT_EQ(out.size(), 15997u);
    double sum = 0;
    for (std::size_t i = 1000; i < out.size(); ++i) sum += double(out[i]) * out[i];
    const double db = 20 * std::log10(std::sqrt(sum / double(out.size() - 1000)) / (0.25 / std::sqrt(2.0)));
    EXPECT_LT(db, 0.1) << hz << " Hz";
    // At step 0.5 every second output is the mean of two neighbours, scaled by cos(π/8) ≈ 0.92 at
    // 1000 Hz. Over all outputs that costs about 0.33 dB, within the 0.5 dB allowed.
    if (hz == 1000.0) {
      EXPECT_GT(db, -0.5);
    }
  }
}

TEST(DcBlocker, RemovesOffsetAndCarriesStateAcrossBlocks) {
  std::vector<float> in(4000, 0.3f);
  const auto tone = sine(300.0, 0.2, in.size());
  for (std::size_t i = 0; i < in.size(); ++i) in[i] += tone[i];

  std::vector<float> whole = in;
  DcBlocker a;
  dc_block(a, whole);
  // The sine is 0 at sample 0, so the first output shows the 0.98 input scale alone.
  EXPECT_FLOAT_EQ(whole[0], 0.3f * 0.98f);

  std::vector<float> parts = in;
  DcBlocker b;
  dc_block(b, std::span(parts).subspan(0, 7));
  dc_block(b, std::span(parts).subspan(7));
  EXPECT_EQ(parts, whole);

  double mean = 0;
  // Skips the decay of the offset. The remaining 2000 samples hold 37.5 tone periods, and the odd
  // half period leaves a mean of up to about 0.0017, below the tolerance.
  for (std::size_t i = 2000; i < whole.size(); ++i) mean += whole[i];
  EXPECT_NEAR(mean / 2000.0, 0.0, 0.005);
}

}  // namespace
}  // namespace duz::audio
