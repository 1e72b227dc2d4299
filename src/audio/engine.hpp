#pragma once
// The capture engine: the microphone as the audio control thread sees it. Opens and closes
// the capture stream (raw mode first when asked, falling back to the shared-mode stream),
// owns the analysis thread and talks to it through AnalysisMessage values, numbers the
// sessions, counts the samples lost in the ring during a session and keeps the device open
// between sessions when the warm microphone is on. Only the audio control thread uses it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "audio/analysis.hpp"
#include "audio/capture_backends.hpp"
#include "audio/capture_error.hpp"
#include "audio/devices.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace duz::audio {

inline constexpr std::string_view kRootTarget = "vozozivorize_dod";
inline constexpr Duration kRawStartupLimit = std::chrono::seconds(5);
// How long engine shutdown waits for a raw-capture thread it gave up on to end.
inline constexpr Duration kRawAbandonedJoinLimit = std::chrono::seconds(2);
inline constexpr Duration kFinaliseLimit = std::chrono::milliseconds(500);

enum class EngineState : std::uint8_t { Idle = 0, Session = 1, Preview = 2 };
std::string_view engine_state_name(EngineState state);  // "Idle", "Session", "Preview"

// The settings the microphone follows.
struct EngineSettings {
  std::string input_device = "default";
  bool warm_mic = false;
  bool raw_capture = true;
};

// What the audio side needs of the rest of the program: the settings, the session record
// and the events to the pages. The composition root implements it over the application.
class AudioHost : public AnalysisEvents {
 public:
  virtual tl::expected<EngineSettings, std::string> load_settings() = 0;

  // The session record as the audio side sees it: whether it still records and its trigger
  // byte (shortcut 0, mic 1).
  struct SessionRecord {
    bool is_recording = false;
    std::uint8_t trigger = 1;
  };
  // At "audio thread start ok": the device-open instant is set; answers the record.
  virtual SessionRecord session_opened() = 0;
  // At "audio thread start failure": recording is cleared; answers the record.
  virtual SessionRecord session_open_failed() = 0;
  // Puts back the output volume lowered for the session.
  virtual void restore_ducking() = 0;
  virtual void emit_recording_state(bool recording, std::uint8_t trigger) = 0;
  // "error" with the text.
  virtual void emit_error(const std::string& text) = 0;
  // "dictation:mic-issue" {"capture-error", device}.
  virtual void emit_mic_issue(const std::string& device) = 0;
  void emit_capture_failed(const std::string& device) override { emit_mic_issue(device); }
};

struct EngineOptions {
  CaptureBackends backends;
  std::shared_ptr<AudioHost> host;
  std::shared_ptr<CalibrationStore> calibration;  // null: no calibration
  std::shared_ptr<Clock> clock;                   // the engine's waits; null: the system clock
  std::shared_ptr<Clock> analysis_clock;          // telemetry cadence; null: the system clock
  VoiceDetector* detector = nullptr;              // null: the WebRTC detector
};

class CaptureEngine {
 public:
  explicit CaptureEngine(EngineOptions options);
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  tl::expected<void, CaptureError> open_capture(const std::string& device, bool raw);
  void close_capture();
  void close_capture_if_idle();
  // Ends a live session; answers the samples the ring dropped during it.
  std::uint64_t end_session();
  bool start_preview(const EnginePreviewConfig& config);
  // Follows the warm-microphone setting; true when it is on.
  bool sync_warm_mic_setting();
  void open_warm_mic_standby();
  void shutdown_analysis_worker();

  // A successful start: state Session, the next session id, the ring's count as its start.
  void begin_session(SessionStart start);
  // Leaves a preview: state Idle and EndPreview to the analysis thread.
  void leave_preview();

  EngineState state() const { return state_; }
  bool warm_mic() const { return warm_mic_; }
  bool stream_open() const { return stream_ != nullptr; }
  std::uint64_t session_counter() const { return session_counter_; }
  AudioHost& host() { return *options_.host; }

 private:
  struct OpenStream;
  struct Opened;
  // A raw-capture thread that did not report within kRawStartupLimit: told to stop, and
  // joined once it has ended (at the latest on shutdown, within kRawAbandonedJoinLimit).
  struct AbandonedRaw {
    JoinHandle thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void send(AnalysisMessage message);
  CaptureRingHalves new_ring() const;
  void join_finished_raw_threads();
  void join_abandoned_raw_threads(Duration limit);
  tl::expected<Opened, CaptureError> open_raw(const std::string& device);
  tl::expected<Opened, CaptureError> open_shared(const std::string& device);

  EngineOptions options_;
  std::shared_ptr<Clock> clock_;
  Sender<AnalysisMessage> analysis_tx_;
  Waker<AnalysisMessage> analysis_waker_;  // what a ring's writer rings after each push
  std::shared_ptr<AnalysisShared> shared_;
  std::optional<JoinHandle> analysis_thread_;
  std::unique_ptr<OpenStream> stream_;
  std::vector<AbandonedRaw> abandoned_raw_;
  std::string device_name_;
  DroppedSamples dropped_;
  std::uint64_t dropped_at_start_ = 0;
  std::uint64_t session_counter_ = 0;
  bool raw_mode_ = false;
  bool warm_mic_ = false;
  EngineState state_ = EngineState::Idle;
};

// Creates the engine and starts its analysis thread (a thread that cannot start is fatal).
std::unique_ptr<CaptureEngine> new_capture_engine(EngineOptions options);

}  // namespace duz::audio
