#pragma once
// The utterance segmenter: turns the 16 kHz mono stream of one dictation session into speech
// signals and, at the end, into the one utterance sent for transcription. Works on 480-sample
// frames (30 ms); each frame is voiced when the voice detector or an energy rule against the
// adaptive noise floor says so. Every utterance that leaves passes a gate (too short, no
// speech energy), a silence trim and a loudness gain.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/noise_floor.hpp"
#include "audio/vad.hpp"
#include "core/services/audio.hpp"

namespace duz::audio {

enum class DetectionPreset : std::uint8_t { Fast = 0, Balanced = 1, Accurate = 2, Noisy = 3 };
// Who ends an utterance, and the speech signals' bytes: the core's session interface owns
// both, so the two sides cannot drift apart.
using UtteranceEnd = core::services::UtteranceEnd;
enum class EndReason : std::uint8_t {
  CallerStop = 0,
  DetectedSilence = 1,
  MaxSamples = 2,
  MaxSession = 3,
  NoSpeechTimeout = 4
};
enum class GateDecision : std::uint8_t { Kept = 0, TooShort = 1, NoSpeechEnergy = 2 };
// One byte from the audio side to the session.
enum class SpeechEvent : std::uint8_t {
  SpeechPaused = core::services::speech_event::kPaused,
  SpeechOnset = core::services::speech_event::kOnset,              // also speech resumed after a pause
  UtteranceEnded = core::services::speech_event::kUtteranceEnded,  // hands-free: hang-over, sample cap, no-speech timeout
  SessionCapReached = core::services::speech_event::kSessionCap,   // caller-ended: session or sample cap
  CaptureFailed = core::services::speech_event::kCaptureFailed     // the analysis thread: the stream failed
};

std::string_view debug_name(DetectionPreset preset);
std::string_view debug_name(UtteranceEnd end);
std::string_view debug_name(EndReason reason);
std::string_view debug_name(GateDecision decision);
// Configuration names: "fast", "balanced", "accurate", "noisy".
std::string_view wire_name(DetectionPreset preset);
std::optional<DetectionPreset> detection_preset_from_wire(std::string_view name);

struct PresetParams {
  std::uint64_t onset_frames;
  std::uint64_t pause_frames;
  std::uint64_t hangover_frames;
  float floor_init;
  float threshold_factor;
  VadAggressiveness level;
};
PresetParams preset_params(DetectionPreset preset);

inline constexpr std::uint32_t kSegmenterRate = 16000;
inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::uint64_t kPrerollLimit = 16000;
inline constexpr std::uint64_t kNoSpeechTimeoutFrames = 333;
inline constexpr std::uint64_t kSessionCapFrames = 10000;
inline constexpr std::uint64_t kMinSampleCap = 960000;
inline constexpr std::size_t kMinUtteranceSamples = 4000;
inline constexpr std::size_t kTrimHeadMargin = 4800;
inline constexpr std::size_t kTrimTailMargin = 5280;  // the last loud chunk itself and 300 ms after it
inline constexpr float kTrimFactor = 1.5f;
inline constexpr float kGainLoudTarget = 0.08f;
inline constexpr float kGainPeakTarget = 0.95f;
inline constexpr float kGainCap = 32.0f;

// max(cap_base × 60, 960000) samples, the product saturating.
std::uint64_t sample_cap_for(std::uint64_t cap_base);

// The newest samples of a stream, at most `limit` of them, dropping the oldest first.
class SampleTail {
 public:
  explicit SampleTail(std::size_t limit = 0, std::size_t reserve = 0);
  // Answers whether old samples had to go.
  bool append(std::span<const float> samples);
  void prepend(std::span<const float> samples);
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::span<const float> view() const { return {data_.data() + head_, size()}; }
  // Moves the samples out, leaving the tail empty.
  std::vector<float> take();
  void clear();

 private:
  std::vector<float> data_;
  std::size_t head_ = 0;
  std::size_t limit_;
};

// 250 Hz second-order high-pass at 16 kHz (Butterworth, direct form I) for the band statistics.
struct BandFilter {
  static constexpr float b0 = 0.932932079f;
  static constexpr float b1 = -1.86586416f;
  static constexpr float b2 = 0.932932079f;
  static constexpr float a1 = -1.86136103f;
  static constexpr float a2 = 0.870367467f;
  float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
};

// A signal with the number of the frame that raised it.
struct SignalAt {
  SpeechEvent event;
  std::uint64_t frame;
};

struct Segmenter {
  DetectionPreset preset;
  UtteranceEnd utterance_end;
  VadAggressiveness level;
  std::uint64_t onset_frames, pause_frames, hangover_frames;
  float floor_init, threshold_factor;
  std::uint64_t sample_cap;
  std::uint64_t no_speech_timeout_frames = kNoSpeechTimeoutFrames;
  std::uint64_t session_cap_frames = kSessionCapFrames;
  std::uint64_t preroll_limit = kPrerollLimit;
  VoiceDetector* detector;

  std::vector<float> frame_accumulator;  // samples not yet forming a full frame
  SampleTail preroll_ring;               // the most recent frames before onset
  std::vector<float> pending;            // idle pre-roll handed over at session start (hands-free)
  std::vector<float> utterance;          // the detected utterance (hands-free)
  SampleTail whole_capture;              // every sample of the session, newest `sample_cap` at most
  std::optional<std::vector<float>> finished;

  NoiseFloorTracker broadband_floor;
  NoiseFloorTracker band_floor;
  BandFilter band_filter;
  float detector_gain = 1.0f;
  float vad_view = 1.0f;

  std::uint64_t frame_number = 0;
  std::uint64_t speech_run = 0;
  std::uint64_t silence_run = 0;
  bool in_utterance = false;
  bool talking = false;
  bool ended = false;
  bool overflow_warned = false;
  std::optional<EndReason> end_reason;

  std::vector<float> frame_rms, band_rms;
  std::uint64_t frames = 0, vad_only = 0, energy_only = 0, both = 0, frames_over = 0;
  float floor_first, floor_min, floor_max;
  std::optional<float> threshold_at_onset;
  float threshold_used = 0.0f;
  std::uint64_t before_trim = 0, after_trim = 0;
  float peak = 0.0f, loud = 0.0f, gain = 1.0f;
  GateDecision reject = GateDecision::Kept;

  // Working copy of one frame for the detector.
  std::array<std::int16_t, kFrameSamples> detector_frame{};

  Segmenter(std::uint64_t cap_base, DetectionPreset preset, UtteranceEnd end, VoiceDetector& detector);
};

// A segmenter for one session. The detector defaults to the WebRTC one of the calling thread.
Segmenter new_segmenter(std::uint64_t cap_base, DetectionPreset preset, UtteranceEnd end);
Segmenter new_segmenter(std::uint64_t cap_base, DetectionPreset preset, UtteranceEnd end, VoiceDetector& detector);

// The microphone calibration's gain for the detector's copy of the samples only.
void set_detector_gain(Segmenter& seg, float gain);

// The idle pre-roll, once, right after construction.
void segmenter_prepend_preroll(Segmenter& seg, std::span<const float> samples);

// Consumes one block of any length and answers the signals its completed frames raised.
std::vector<SpeechEvent> segmenter_push(Segmenter& seg, std::span<const float> samples);
// The same, appending each signal with its frame number to `signals`.
void segmenter_push_frames(Segmenter& seg, std::span<const float> samples, std::vector<SignalAt>& signals);

// The session's final utterance; called once at session end.
std::optional<std::vector<float>> segmenter_take_utterance(Segmenter& seg);

// Gate, trim and gain of one candidate, recording the report statistics.
std::optional<std::vector<float>> finish_utterance(Segmenter& seg, std::vector<float> samples);

// The two report lines ("detection: ..." and "detection-band: ...").
std::array<std::string, 2> detection_report(const Segmenter& seg);
void log_detection_report(const Segmenter& seg);

// The k-th smallest value for k = round(p × (n − 1)) under the IEEE total order (0 when
// empty).
float percentile(std::span<const float> values, float p);

}  // namespace duz::audio
