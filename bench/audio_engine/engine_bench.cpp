// The analysis thread's share of one core: one second of 48 kHz stereo microphone audio in
// 10 ms buffers through the capture side's down-mix into the ring, then the analysis
// thread's drain (resampling, DC blocker, telemetry, the segmenter with the WebRTC
// detector) in session mode. The time per iteration over one second is the core fraction.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/analysis.hpp"
#include "audio/capture.hpp"

namespace duz::audio {
namespace {

class NoEvents final : public AnalysisEvents {
 public:
  void emit_telemetry(const AudioTelemetryEvent&) override {}
  void emit_capture_failed(const std::string&) override {}
};

void BM_AnalysisOneSecondOf48kStereo(benchmark::State& state) {
  constexpr std::size_t kRate = 48000;
  constexpr std::size_t kBufferFrames = 480;
  std::vector<float> second(kRate * 2);
  for (std::size_t i = 0; i < kRate; ++i) {
    const float v = 0.05f * static_cast<float>(std::sin(6.283185307 * 220.0 * static_cast<double>(i) / kRate));
    second[2 * i] = v;
    second[2 * i + 1] = 0.9f * v;
  }
  NoEvents events;
  auto ring = new_capture_ring();
  ChannelProbeBuffer probe = new_channel_probe_buffer(2, kRate, nullptr);
  StreamInput input = new_stream_input(std::move(ring.consumer), kRate);
  AnalysisProcessor processor = new_analysis_processor(system_clock());
  std::vector<float> scratch(kAnalysisBlock);
  auto begin = [&] {
    auto [utx, urx] = channel<Utterance>();
    auto [stx, srx] = channel<std::uint8_t>();
    processor_start_session(processor, SessionStart{16000, std::move(utx), std::move(stx), DetectionPreset::Balanced,
                                                    UtteranceEnd::Caller, "default"});
  };
  begin();
  int seconds = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < second.size(); at += kBufferFrames * 2) {
      process_capture_buffer(probe, ring.producer, ring.producer_dropped, 2,
                             std::span<const float>(second).subspan(at, kBufferFrames * 2));
      if (input.consumer.available() >= kAnalysisBlock) drain_capture_ring(input, scratch, processor, events);
    }
    drain_capture_ring(input, scratch, processor, events);
    if (++seconds == 50) {  // a session of 50 s, then the next, as the sample cap allows
      state.PauseTiming();
      (void)processor_end_session(processor);
      begin();
      seconds = 0;
      state.ResumeTiming();
    }
  }
  state.counters["core_percent"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 100.0, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnalysisOneSecondOf48kStereo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace duz::audio
