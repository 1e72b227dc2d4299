#pragma once
// The analysis thread "velmora-audio-analysis": drains the open stream's capture ring, brings
// the samples to 16 kHz, removes the DC offset, keeps a short pre-roll while idle, feeds the
// segmenter during a session and sends its speech signals and the finished utterance to the
// core's session channels, emits level and pitch telemetry, hands each stream's channel probe
// to the health check, and keeps "calibration.json", from which the detector's gain for each
// device is derived. The capture engine starts it and talks to it through AnalysisMessage.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "audio/capture_ring.hpp"
#include "audio/dc_blocker.hpp"
#include "audio/health.hpp"
#include "audio/resample.hpp"
#include "audio/segmenter.hpp"
#include "audio/telemetry.hpp"
#include "core/services/audio.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace duz::audio {

inline constexpr const char* kAnalysisThreadName = "velmora-audio-analysis";
inline constexpr std::size_t kAnalysisBlock = 4096;
inline constexpr std::size_t kPrerollSamples = 32000;  // 2 s at 16 kHz
inline constexpr std::size_t kCalibrationKept = 5;
// With the ring empty the thread sleeps until the ring's writer wakes it (a push, a failed
// stream) or a message comes; this bound only covers a writer that does not wake it.
inline constexpr Duration kAnalysisAudioWait = std::chrono::milliseconds(50);

using Utterance = core::services::Utterance;

// What a session hands the analysis thread; the two senders belong to the core's session.
struct SessionStart {
  std::uint64_t cap_base = 16000;
  Sender<Utterance> utterance_tx;
  Sender<std::uint8_t> speech_tx;
  DetectionPreset preset = DetectionPreset::Balanced;
  UtteranceEnd utterance_end = UtteranceEnd::Caller;
  std::string device;  // the name the session asked for: the microphone card names it
};

struct AttachStreamPayload {
  std::string device_name;  // the resolved name of the open device: the calibration key
  CaptureConsumer consumer;
  ProbeSlotHandle probe_slot;
  std::uint32_t sample_rate = 0;
};

namespace analysis_message {
struct AttachStream {
  AttachStreamPayload payload;
};
struct DetachStream {};
struct BeginSession {
  std::uint64_t id = 0;
  SessionStart start;
};
struct FinishSession {};
struct BeginPreview {
  EnginePreviewConfig config;
};
struct EndPreview {};
struct ClearPreroll {};
}  // namespace analysis_message

using AnalysisMessage =
    std::variant<analysis_message::AttachStream, analysis_message::DetachStream, analysis_message::BeginSession,
                 analysis_message::FinishSession, analysis_message::BeginPreview, analysis_message::EndPreview,
                 analysis_message::ClearPreroll>;

// The key-value store file "calibration.json" as this thread uses it.
class CalibrationStore {
 public:
  virtual ~CalibrationStore() = default;
  virtual std::optional<json::Json> get(std::string_view key) const = 0;
  virtual void set(const std::string& key, json::Json value) = 0;
  virtual tl::expected<void, std::string> save() = 0;
};

// Where the analysis thread reports to the rest of the program.
class AnalysisEvents {
 public:
  virtual ~AnalysisEvents() = default;
  // "audio:telemetry"; failures are the callee's to ignore.
  virtual void emit_telemetry(const AudioTelemetryEvent& event) = 0;
  // A stream that failed while a session ran: "dictation:mic-issue" {"capture-error", device}.
  virtual void emit_capture_failed(const std::string& device) = 0;
};

// The id of the last session the analysis thread finished: written there once the
// utterance and the end of the session have left, waited for by the engine.
class SessionPublication {
 public:
  void publish(std::uint64_t id);
  std::uint64_t load() const { return id_.load(std::memory_order_acquire); }
  // Waits on `clock` until at least `id` is published or `deadline` passes; answers whether it was.
  bool wait_for(Clock& clock, std::uint64_t id, Instant deadline);

 private:
  std::atomic<std::uint64_t> id_{0};
  std::mutex mutex_;
  std::condition_variable published_;
};

// The atomics the engine and the analysis thread share.
struct AnalysisShared {
  std::atomic<bool> stop{false};
  SessionPublication published;
};

// Calibration of one device: the stored loudness values, oldest first; an absent store,
// key or malformed value gives an empty list.
std::vector<float> load_device_calibration(const CalibrationStore* store, std::string_view device);
// The detector gain for a device's values: 0.08 over their median when that needs at least
// six-fold amplification (at most 32), else 1.
float calibration_gain(std::span<const float> values);
// Appends a kept loudness, keeps the newest five values in (0, 1] and saves the file.
void update_device_calibration(CalibrationStore& store, const std::string& device, float loudness);

enum class ProcessorMode : std::uint8_t { Idle = 0, Session = 1, Preview = 2 };

struct SessionPipeline {
  Segmenter segmenter;
  TelemetryTracker tracker;
  Sender<Utterance> utterance_tx;
  Sender<std::uint8_t> speech_tx;
  std::string device;
  bool capture_failed = false;
};

// What the thread does with 16 kHz samples, by mode. Belongs to the analysis thread alone.
struct AnalysisProcessor {
  ProcessorMode mode = ProcessorMode::Idle;
  std::optional<SessionPipeline> session;
  std::optional<TelemetryTracker> preview;
  SampleTail preroll{kPrerollSamples, kPrerollSamples};
  std::shared_ptr<Clock> clock;
  VoiceDetector* detector = nullptr;  // null: the WebRTC detector of this thread
};

AnalysisProcessor new_analysis_processor(std::shared_ptr<Clock> clock, VoiceDetector* detector = nullptr);
void processor_start_session(AnalysisProcessor& processor, SessionStart start);
bool processor_start_preview(AnalysisProcessor& processor, const EnginePreviewConfig& config);
std::optional<AudioTelemetryEvent> processor_push_audio(AnalysisProcessor& processor, std::span<const float> samples);
// Sends the session's utterance (when kept) and closes both channels; answers (kept, loudness).
std::pair<bool, float> processor_end_session(AnalysisProcessor& processor);

// One attached stream: the ring's reading half, resampling and DC blocking state.
struct StreamInput {
  CaptureConsumer consumer;
  std::optional<Resampler> resampler;
  std::vector<float> mono;
  std::vector<float> resampled;
  DcBlocker dc;
};
StreamInput new_stream_input(CaptureConsumer consumer, std::uint32_t sample_rate);

// Resampling, DC blocker, processor; emits the telemetry frame, if any.
void process_block(StreamInput& input, std::span<const float> block, AnalysisProcessor& processor,
                   AnalysisEvents& events);
// Processes blocks until the ring is empty.
void drain_capture_ring(StreamInput& input, std::span<float> scratch, AnalysisProcessor& processor,
                        AnalysisEvents& events);

struct AnalysisContext {
  Receiver<AnalysisMessage> messages;
  std::shared_ptr<AnalysisShared> shared;
  std::shared_ptr<CalibrationStore> calibration;  // null: no calibration for this thread's life
  std::shared_ptr<AnalysisEvents> events;
  std::shared_ptr<Clock> clock;  // telemetry cadence
  VoiceDetector* detector = nullptr;
};

// The thread body; returns once every sender is gone, or once the stop flag is seen while a
// stream is attached (without one the thread sleeps until a message comes, so whoever sets
// the flag also drops its sender).
void audio_analysis_thread(AnalysisContext context);

}  // namespace duz::audio
