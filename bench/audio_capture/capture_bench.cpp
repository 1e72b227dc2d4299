// The capture callback's cost per 10 ms buffer: timing probe, channel probe, down-mix to
// mono and the ring push, as the sound server's thread pays it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/capture.hpp"
#include "audio/raw_capture.hpp"

namespace duz::audio {
namespace {

constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz

CaptureCallbackState make_state(std::uint64_t channels, ProbeSlotHandle slot, CaptureConsumer& consumer) {
  auto ring = new_capture_ring();
  consumer = std::move(ring.consumer);
  CaptureCallbackState state;
  state.timing = CallbackTiming{std::nullopt, 48000};
  state.probe_buffer = new_channel_probe_buffer(channels, 48000, std::move(slot));
  state.producer = std::move(ring.producer);
  state.dropped = ring.producer_dropped;
  state.channels = channels;
  state.converted.reserve(kMonoScratchCapacity * channels);
  return state;
}

template <typename T>
std::vector<T> stereo_tone(T scale) {
  std::vector<T> v(kFrames * 2);
  for (std::size_t i = 0; i < kFrames; ++i) {
    v[2 * i] = static_cast<T>(scale * std::sin(0.05 * static_cast<double>(i)));
    v[2 * i + 1] = static_cast<T>(scale * std::cos(0.05 * static_cast<double>(i)));
  }
  return v;
}

// Steady state: the channel probe has finished (as after the first half second).
void BM_StereoF32Buffer(benchmark::State& state) {
  CaptureConsumer consumer;
  auto cb = make_state(2, nullptr, consumer);
  const auto buffer = stereo_tone<float>(0.5f);
  std::vector<float> out(kFrames);
  Instant t{};
  for (auto _ : state) {
    t += std::chrono::milliseconds(10);
    on_capture_data_f32(cb, buffer, StreamBufferInfo{t});
    consumer.pop(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StereoF32Buffer);

// The first half second: the channel probe accumulates every sample as well.
void BM_StereoF32BufferWhileProbing(benchmark::State& state) {
  CaptureConsumer consumer;
  auto cb = make_state(2, new_probe_slot(), consumer);
  cb.probe_buffer.window_frames = UINT64_MAX;  // keep probing
  const auto buffer = stereo_tone<float>(0.5f);
  std::vector<float> out(kFrames);
  Instant t{};
  for (auto _ : state) {
    t += std::chrono::milliseconds(10);
    on_capture_data_f32(cb, buffer, StreamBufferInfo{t});
    consumer.pop(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StereoF32BufferWhileProbing);

void BM_StereoI16Buffer(benchmark::State& state) {
  CaptureConsumer consumer;
  auto cb = make_state(2, nullptr, consumer);
  const auto buffer = stereo_tone<std::int16_t>(16000);
  std::vector<float> out(kFrames);
  Instant t{};
  for (auto _ : state) {
    t += std::chrono::milliseconds(10);
    on_capture_data_i16(cb, buffer, StreamBufferInfo{t});
    consumer.pop(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StereoI16Buffer);

// Raw capture's decode of a 10 ms stereo packet of 24-bit samples.
void BM_RawPacked24StereoPacket(benchmark::State& state) {
  const RawMixFormat format{2, 6, 48000, RawSampleFormat::Packed24};
  std::vector<std::uint8_t> bytes(kFrames * 6);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
  std::vector<float> out;
  out.reserve(kRawScratchFrames * 2);
  for (auto _ : state) {
    convert_raw_samples(format, bytes, kFrames, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPacked24StereoPacket);

}  // namespace
}  // namespace duz::audio
