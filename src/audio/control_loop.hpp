#pragma once
// The audio control loop: the single owner of the microphone. Serves the core's
// AudioCommand values in arrival order, keeps the engine's state machine consistent, defers
// configuration changes while the microphone is in use, keeps the warm microphone open when
// asked, and reports the outcome of opening the device ("recording:state",
// "dictation:mic-issue", "error") through the host.
#include "audio/engine.hpp"
#include "core/services/audio.hpp"
#include "util/channel.hpp"

namespace duz::audio {

// The session's start as the analysis thread takes it (an unknown preset byte is balanced).
SessionStart session_start_from(core::services::audio_command::Start& start);

// The engine plus what the loop keeps beside it; one command at a time.
class AudioControl {
 public:
  explicit AudioControl(EngineOptions options);
  void handle(core::services::AudioCommand command);
  CaptureEngine& engine() { return *engine_; }
  bool config_deferred() const { return config_deferred_; }

 private:
  void on(core::services::audio_command::Start& start);
  void on(core::services::audio_command::Stop& stop);
  void on(core::services::audio_command::StartPreview& preview);
  void on(core::services::audio_command::StopPreview& stop);
  void on(core::services::audio_command::ConfigChanged& changed);
  void apply_config_change();

  std::unique_ptr<CaptureEngine> engine_;
  bool config_deferred_ = false;
};

// Start-up (engine, analysis thread, warm standby), then every command until the channel
// closes; then the analysis thread is joined and the device closed.
void audio_control_loop(Receiver<core::services::AudioCommand> commands, EngineOptions options);

}  // namespace duz::audio
