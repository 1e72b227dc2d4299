#pragma once
// Offline replay of a recording through the analysis chain as the analysis thread runs it:
// down-mix, resampling to 16 kHz, DC blocker, level and pitch telemetry (50 ms frames on a
// virtual clock) and the utterance segmenter, ending with the kept utterance and the
// detection report. The developer tool `audio_replay` prints its lines; tests and benchmarks
// call it directly.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "audio/segmenter.hpp"
#include "audio/telemetry.hpp"
#include "util/json.hpp"

namespace duz::audio_replay {

struct ReplayOptions {
  audio::DetectionPreset preset = audio::DetectionPreset::Balanced;
  audio::UtteranceEnd end = audio::UtteranceEnd::Caller;
  std::size_t block_frames = 0;  // input frames per block; 0 means 10 ms of the input rate
  float detector_gain = 1.0f;
  std::uint64_t cap_base = 16000;
  bool collect_lines = true;  // off: only the signals, the utterance and the counts (benchmarks)
};

struct ReplayResult {
  // In the order the analysis thread sends them: per block, the speech signals first, then
  // the telemetry frame; then the two report lines.
  std::vector<json::Json> lines;
  std::vector<audio::SignalAt> signals;
  std::size_t telemetry_frames = 0;
  std::optional<std::vector<float>> utterance;
  std::optional<audio::EndReason> end_reason;
  audio::GateDecision reject = audio::GateDecision::Kept;
  float gain = 1.0f;
  std::uint64_t frames = 0;
};

// Mixes interleaved frames down to one channel: the channel samples summed in order, divided
// by the channel count.
void downmix(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& mono);

// The end of frame N of the 16 kHz stream, in milliseconds.
std::uint64_t frame_end_ms(std::uint64_t frame);

tl::expected<ReplayResult, std::string> replay(std::span<const float> interleaved, std::uint32_t sample_rate,
                                               std::uint16_t channels, const ReplayOptions& options,
                                               audio::VoiceDetector& detector);

// {"samples":N,"ms":T} of an utterance, or null.
json::Json utterance_json(const std::optional<std::vector<float>>& utterance);

// The closing line: {"utterance":{"samples":N,"ms":T}|null,"end_reason":..,"reject":..,"gain":..}
json::Json summary_line(const ReplayResult& result);

}  // namespace duz::audio_replay
