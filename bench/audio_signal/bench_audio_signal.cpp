// Speed of the audio signal path on one core: the whole offline chain as the analysis thread
// runs it (48 kHz stereo in, utterance out) as a real-time factor, and its parts.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/pitch.hpp"
#include "audio/resample.hpp"
#include "audio/segmenter.hpp"
#include "audio/telemetry.hpp"
#include "audio/vad.hpp"
#include "replay.hpp"

namespace {

using namespace duz::audio;

// The espeak-ng fixture (22050 Hz, 16-bit mono), read without any library.
std::vector<float> fixture_speech() {
  // A file that cannot be opened leaves b empty, so the loop below never runs and the result is
  // empty.
  std::ifstream in(std::string(DUZ_AUDIO_FIXTURES) + "/schedule-meeting.wav", std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> out;
  // The RIFF header takes 12 bytes (id, size, "WAVE"); after it each chunk starts with a four-byte
  // id and a four-byte size.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t size;
    std::memcpy(&size, b.data() + at + 4, 4);
    if (std::memcmp(b.data() + at, "data", 4) == 0) {
      // Bounded by both the chunk's stated size and the bytes really read, so a truncated file
      // yields fewer samples and an odd last byte is dropped.
      for (std::size_t i = at + 8; i + 1 < at + 8 + size && i + 1 < b.size(); i += 2) {
        std::int16_t v;
        std::memcpy(&v, b.data() + i, 2);
        out.push_back(v / 32768.0f);
      }
      break;
    }
    // Chunks are padded to an even length: one of 5 bytes advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return out;
}

// One dictation as a 48 kHz stereo device delivers it: 1 s of quiet room, the sentence
// (linearly interpolated up from 22050 Hz), 3.5 s of quiet room; 7.1 s in all.
struct Recording {
  // Left and right alternate, so this holds two values for each frame.
  std::vector<float> interleaved;
  double seconds;
};

const Recording& recording() {
  // Built once, on the first call; later runs share the same recording.
  static const Recording r = [] {
    const auto speech = fixture_speech();
    std::vector<float> mono(48000, 0.0f);
    const double ratio = 22050.0 / 48000.0;
    // The condition keeps speech[k + 1] in range. For i = 3, pos is about 1.378, so the output is
    // 62% of speech[1] and 38% of speech[2].
    for (std::size_t i = 0; double(i) * ratio + 1 < double(speech.size()); ++i) {
      const double pos = double(i) * ratio;
      const auto k = static_cast<std::size_t>(pos);
      const double f = pos - double(k);
      mono.push_back(float(speech[k] * (1 - f) + speech[k + 1] * f));
    }
    // Evaluated left to right, this is 168000 samples, or 3.5 s; 7 / 2 on its own would truncate
    // to 3.
    mono.resize(mono.size() + 48000 * 7 / 2, 0.0f);
    std::uint32_t state = 1;
    Recording rec;
    for (float x : mono) {
      // Unsigned wrap-around is intended here, and the fixed start makes the noise repeatable. The
      // top 24 bits divided by 2^23 give 0 to just under 2, so the hiss stays within 0.00005
      // either side of zero.
      state = state * 1664525u + 1013904223u;
      const float hiss = 0.00005f * (float(state >> 8) / 8388608.0f - 1.0f);
      rec.interleaved.push_back(x + hiss);
      rec.interleaved.push_back(x - hiss);
    }
    // Taken from the mono length, since the interleaved one would double the duration.
    rec.seconds = double(mono.size()) / 48000.0;
    return rec;
  }();
  return r;
}

void BM_OfflineChain48kStereo(benchmark::State& state) {
  // Fetched before the loop, so building the recording is not timed.
  const Recording& rec = recording();
  duz::audio_replay::ReplayOptions options;
  options.end = UtteranceEnd::DetectedSilence;
  options.collect_lines = false;
  options.block_frames = 480;  // 10 ms device buffers
  std::size_t kept = 0;
  for (auto _ : state) {
    auto result = duz::audio_replay::replay(rec.interleaved, 48000, 2, options, webrtc_voice_detector());
    kept = result->utterance ? result->utterance->size() : 0;
    benchmark::DoNotOptimize(kept);
  }
  // A chain that kept no utterance skipped part of the work, so its speed is reported as an error
  // instead of a figure.
  if (kept == 0) state.SkipWithError("no utterance kept");
  // Audio seconds processed over measured time: 100 iterations of 7.1 s in one second would show
  // 710.
  state.counters["x_realtime"] = benchmark::Counter(rec.seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OfflineChain48kStereo)->Unit(benchmark::kMillisecond);

void BM_VadFrame(benchmark::State& state) {
  const auto speech = fixture_speech();
  std::vector<std::int16_t> frame(kVadFrame);
  const std::size_t at = state.range(0) ? 22050 : 0;  // 1 s into the sentence, or its silent start
  // With argument 0 the factor is zero, so the frame is exact silence whatever the fixture holds
  // there.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::int16_t(speech[at + i] * (state.range(0) ? 32767 : 0));
  VoiceDetector& vad = webrtc_voice_detector();
  for (auto _ : state) benchmark::DoNotOptimize(vad.classify(frame, VadAggressiveness::Aggressive));
}
BENCHMARK(BM_VadFrame)->Arg(1)->Arg(0)->ArgName("speech");

void BM_Resample(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  std::vector<float> block(4096);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(std::sin(0.01 * double(i)));
  auto r = design_resampler(rate);
  std::vector<float> out;
  for (auto _ : state) {
    resample_to_16k(*r, block, out);
    benchmark::DoNotOptimize(out.data());
  }
  // One block lasts 4096 / rate seconds, 0.512 s at 8000 Hz but about 0.085 s at 48000 Hz, so the
  // factor is comparable between input rates.
  state.counters["x_realtime"] = benchmark::Counter(4096.0 / rate * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)->Arg(48000)->Arg(44100)->Arg(8000);

void BM_TelemetryFrame(benchmark::State& state) {
  TelemetryTracker t = new_telemetry_tracker({}, duz::Instant{});
  // Fills the whole window directly, before timing, with a 200 Hz tone at 16 kHz, which repeats
  // every 80 samples.
  for (std::size_t i = 0; i < kTelemetryWindow; ++i) t.window.push_back(0.1f * float(std::sin(6.2831853 * 200.0 * double(i) / 16000.0)));
  for (auto _ : state) benchmark::DoNotOptimize(compute_telemetry_frame(t));
}
BENCHMARK(BM_TelemetryFrame);

}  // namespace

BENCHMARK_MAIN();
