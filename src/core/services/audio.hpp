#pragma once
// What the core calls in the audio capture and speech detection subsystem: the audio control
// thread's body and its command type, the device list, the capture counters and the
// evaluation recorder. The subsystem implements AudioService; tests use
// tests/fakes/core/fake_neighbours.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "framework/app.hpp"
#include "util/channel.hpp"

namespace duz::core::services {

// One finished utterance: 16 kHz mono samples, trimmed and gain-adjusted.
using Utterance = std::vector<float>;

// Who ends an utterance.
enum class UtteranceEnd : std::uint8_t { Caller = 0, DetectedSilence = 1 };

// The byte values of the speech-event channel (any value above 4 counts as 2).
namespace speech_event {
inline constexpr std::uint8_t kPaused = 0;
inline constexpr std::uint8_t kOnset = 1;
inline constexpr std::uint8_t kUtteranceEnded = 2;
inline constexpr std::uint8_t kSessionCap = 3;
// The capture stream failed during the session: no more audio comes, whoever owns the end.
inline constexpr std::uint8_t kCaptureFailed = 4;
}  // namespace speech_event

namespace audio_command {
// A session's start; fields in the order the audio side expects them.
struct Start {
  std::string device;
  Sender<Utterance> utterance_tx;
  Sender<std::uint8_t> speech_tx;
  std::uint64_t cap_base = 16000;
  std::uint64_t second_limit = 4000;
  std::uint8_t raw_capture = 1;
  UtteranceEnd utterance_end = UtteranceEnd::Caller;
  std::uint8_t preset = 1;  // fast 0, balanced 1, accurate 2, noisy 3
};
struct Stop {};
struct ConfigChanged {};
struct StartPreview {
  std::string device;
  std::optional<float> yin_threshold;
  std::optional<float> rms_floor;
  bool raw_capture = true;
};
struct StopPreview {};
}  // namespace audio_command

using AudioCommand = std::variant<audio_command::Start, audio_command::Stop, audio_command::ConfigChanged,
                                  audio_command::StartPreview, audio_command::StopPreview>;

// The capture layer's process-wide counters, read with plain atomic loads.
struct CaptureCounters {
  std::uint64_t callbacks = 0;
  std::uint64_t frames = 0;
  std::uint64_t gaps = 0;
  std::uint64_t dropped_frames = 0;
  std::uint32_t capture_rate = 0;  // Hz of the opened stream; 0 before one opened
};

class AudioService {
 public:
  virtual ~AudioService() = default;

  // Body of the audio control thread (setup starts the thread): serves `commands` until every
  // sender is gone. Writes AppState only at the sites "audio thread start ok" and "audio
  // thread start failure".
  virtual void audio_control_loop(Receiver<AudioCommand> commands, framework::AppHandle app) = 0;

  // Names of the active capture endpoints, in enumeration order, or the enumeration's error
  // text (the audio layer's own: its message, or its failure category's description).
  virtual tl::expected<std::vector<std::string>, std::string> enumerate_capture_devices() = 0;

  virtual CaptureCounters capture_counters() const = 0;
  // Sets callbacks, frames, gaps and dropped frames to 0 (session start).
  virtual void reset_capture_counters() = 0;

  // Writes the utterance as the next evaluation clip when the evaluation folder is set.
  virtual void record_golden_clip(std::span<const float> samples) = 0;
};

}  // namespace duz::core::services
