// Audio capture and speech detection: the core's AudioService over src/audio and the
// platform's capture backends, with the audio side's host (settings, session record,
// events, ducking) and "calibration.json" on the application's store files. This is the
// one place where the audio side's records are mapped to the core's.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "audio/capture.hpp"
#include "audio/control_loop.hpp"
#include "audio/devices.hpp"
#include "audio/eval/record.hpp"
#include "audio/file_capture.hpp"
#include "audio/wav.hpp"
#include "audio/health.hpp"
#include "audio/linux/capture_backends.hpp"
#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"
#include "settings/config.hpp"
#include "settings/config_store.hpp"
#include "util/log.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {
namespace {

namespace services = core::services;

// "calibration.json" of the application folder; the store shares the file with every other
// opening in the process.
class StoreCalibration final : public audio::CalibrationStore {
 public:
  // Passes each call straight to the shared store. set() returns nothing, so save() is the one
  // place where a write problem can come back to the audio side.
  explicit StoreCalibration(std::shared_ptr<settings::KeyValueStore> store) : store_(std::move(store)) {}
  std::optional<json::Json> get(std::string_view key) const override { return store_->get(key); }
  void set(const std::string& key, json::Json value) override { store_->set(key, std::move(value)); }
  tl::expected<void, std::string> save() override { return store_->save(); }

 private:
  std::shared_ptr<settings::KeyValueStore> store_;
};

// Gives the audio engine its settings, session record and event channel without showing it the
// core's types. Triggers cross the boundary as plain bytes: session_opened casts the core's enum
// to one, and emit_recording_state casts it back.
class AppAudioHost final : public audio::AudioHost {
 public:
  AppAudioHost(framework::AppHandle app, settings::CaptureDeviceLister lister)
      : app_(std::move(app)), lister_(std::move(lister)) {}

  tl::expected<audio::EngineSettings, std::string> load_settings() override {
    // Loads the config anew on each call, using the lister for the capture devices, and hands over
    // only the three fields the engine works with. A load error is returned instead of being
    // replaced by defaults.
    auto config = settings::load_config(settings::default_config_context(lister_));
    if (!config) return tl::unexpected(config.error());
    return audio::EngineSettings{config->input_device, config->warm_mic, config->raw_capture};
  }

  SessionRecord session_opened() override {
    // The time is taken before the lock, which keeps the clock lookup out of the locked section.
    const Instant now = clock()->now();
    auto state = app_->state<core::SharedAppState>()->lock(core::sites::kAudioThreadStartOk);
    state->device_opened_at = now;
    // Both values are read under the same lock that set device_opened_at, so the flag and the
    // trigger belong to the same moment.
    return {state->is_recording, static_cast<std::uint8_t>(state->trigger)};
  }

  SessionRecord session_open_failed() override {
    auto state = app_->state<core::SharedAppState>()->lock(core::sites::kAudioThreadStartFailure);
    // The flag is cleared under the lock, so whoever takes the lock next no longer sees a
    // recording whose device failed to open. The trigger is left as it was and reported back.
    state->is_recording = false;
    return {false, static_cast<std::uint8_t>(state->trigger)};
  }

  void restore_ducking() override {
    // Without registered neighbours or a desktop service there is nothing to restore, and the call
    // does nothing.
    if (auto neighbours = app_->try_state<services::Neighbours>(); neighbours && neighbours->desktop) {
      neighbours->desktop->restore(app_);
    }
  }

  void emit_recording_state(bool recording, std::uint8_t trigger) override {
    (void)core::events::emit_recording_state(app_, recording, static_cast<core::RecordingTrigger>(trigger));
  }
  void emit_error(const std::string& text) override {
    (void)core::events::emit_event_string(app_, core::events::names::kError, text);
  }
  void emit_mic_issue(const std::string& device) override {
    (void)core::events::emit_mic_issue(app_, {core::events::MicIssueReason::CaptureError, device});
  }
  void emit_telemetry(const audio::AudioTelemetryEvent& e) override {
    (void)core::events::emit_audio_telemetry(app_, {e.rms, e.pitch_hz, e.confidence});
  }

 private:
  // The core's clock when one is registered, so that device_opened_at shares a time base with the
  // rest of the core; otherwise the system clock.
  std::shared_ptr<Clock> clock() const {
    if (auto core_clock = app_->try_state<core::CoreClock>(); core_clock && core_clock->clock) return core_clock->clock;
    return system_clock();
  }
  framework::AppHandle app_;
  settings::CaptureDeviceLister lister_;
};

#if DUZ_TEST_HOOKS
// The WAV microphone of the test build, or none when the variable is unset.
std::optional<audio::CaptureBackends> test_microphone() {
  const char* path = std::getenv("DUZIVUROVERI_TEST_MIC_WAV");
  // An empty value counts as unset, and the caller then goes on to the real capture backends.
  if (path == nullptr || *path == '\0') return std::nullopt;
  // These values stay in force when decoding fails. The test build then still gets this
  // microphone, with no samples at 16000 Hz mono, and does not fall back to a real device.
  audio::FileSource source{"Test Microphone", {}, 16000, 1};
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (auto wav = audio::decode_pcm16_wav(bytes)) {
    source.samples = std::move(wav->interleaved);
    source.sample_rate = wav->sample_rate;
    source.channels = wav->channels;
  } else {
    DUZ_ERROR(audio::kRootTarget, "test microphone: could not read {}: {}", path, wav.error());
  }
  audio::CaptureBackends backends;
  // source is moved from here, so its samples, rate and channel count must be filled in before
  // this point.
  backends.shared = std::make_shared<audio::FileCaptureLayer>(std::move(source), audio::Pacing::RealTime, nullptr,
                                                              audio::AfterEnd::Silence);
  return backends;
}
#endif

audio::CaptureBackends program_capture_backends() {
#if DUZ_TEST_HOOKS
  // In a test build a configured WAV file takes precedence, and the platform's backends are then
  // not created at all.
  if (auto mic = test_microphone()) return *mic;
#endif
  return audio::linux::make_capture_backends();
}

// Keeps one set of backends for its whole life, used both by the control loop and for listing
// devices, so the names offered come from the same layer that captures.
class AudioServiceImpl final : public services::AudioService {
 public:
  AudioServiceImpl() : backends_(program_capture_backends()) {}

  // Assembles the engine's options and then runs the loop on the calling thread, returning when
  // the loop does.
  void audio_control_loop(Receiver<services::AudioCommand> commands, framework::AppHandle app) override {
    audio::EngineOptions options;
    options.backends = backends_;
    // The lister captures this, so the service must outlive the host and whatever still holds it.
    options.host = std::make_shared<AppAudioHost>(std::move(app), [this] { return enumerate_capture_devices(); });
    // A store that cannot be opened leaves the thread without calibration, silently.
    if (auto store = settings::open_store("calibration.json")) {
      options.calibration = std::make_shared<StoreCalibration>(std::move(*store));
    }
    audio::audio_control_loop(std::move(commands), std::move(options));
  }

  tl::expected<std::vector<std::string>, std::string> enumerate_capture_devices() override {
    // Dereferences the shared layer without a check, so each source of backends has to fill it in.
    return audio::enumerate_capture_devices(*backends_.shared);
  }

  services::CaptureCounters capture_counters() const override {
    // The four counters come from one read and the sample rate from a separate relaxed load, so
    // the rate may belong to a slightly different moment than the counts.
    const auto c = audio::read_capture_counters();
    return {c.callback_count, c.callback_frames, c.callback_gaps, c.lost_frames,
            audio::capture_sample_rate().load(std::memory_order_relaxed)};
  }
  void reset_capture_counters() override { audio::reset_capture_counters(); }
  void record_golden_clip(std::span<const float> samples) override { audio::eval::record_golden_clip(samples); }

 private:
  audio::CaptureBackends backends_;
};

}  // namespace

void wire_audio(core::RunOptions& options, core::commands::CommandBodies&) {
  // The service picks its backends in its constructor, so the choice, including the test
  // microphone's environment variable, is made once here during wiring and before any loop starts.
  options.neighbours.audio = std::make_shared<AudioServiceImpl>();
}

}  // namespace duz::wiring
