#pragma once
// Replay of a recording through the real capture engine: the audio control loop on its own
// thread with the file-backed capture layer, one hands-free session started as the core
// starts it, the speech signals and telemetry frames as the analysis thread sends them, and
// the utterance it hands over at Stop. The lines match the offline replay's: each signal
// carries the number of the segmenter frame that raised it (the count of frames the voice
// detector has judged when the signal arrives), each telemetry frame the file position the
// analysis thread read for its block.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "audio/segmenter.hpp"
#include "audio/file_capture.hpp"
#include "util/json.hpp"

namespace duz::audio_replay {

// The file-backed capture layer the replay runs on (shared with the test build's microphone).
using audio::FileCaptureLayer;
using audio::FilePositionClock;
using audio::FileSource;
using audio::Pacing;

struct EngineReplayOptions {
  audio::DetectionPreset preset = audio::DetectionPreset::Balanced;
  audio::UtteranceEnd end = audio::UtteranceEnd::Caller;
  Pacing pacing = Pacing::Drained;
  std::uint64_t cap_base = 16000;
};

struct EngineReplayResult {
  std::vector<json::Json> lines;  // signal and telemetry lines, in the order they were sent
  std::optional<std::vector<float>> utterance;
  std::uint64_t frames = 0;    // segmenter frames judged
  bool ended_by_signal = false;  // an end signal came before the end of the file
};

// Runs one session over `source`. `on_line` (optional) sees each line as it arrives, on the
// calling thread. Fails with the engine's text when the device cannot be opened.
tl::expected<EngineReplayResult, std::string> replay_on_engine(FileSource source, const EngineReplayOptions& options,
                                                               const std::function<void(const json::Json&)>& on_line = {});

// The engine replay's closing line: {"utterance":..,"frames":N,"ended_by":"signal"|"file"}.
json::Json engine_summary_line(const EngineReplayResult& result);

}  // namespace duz::audio_replay
