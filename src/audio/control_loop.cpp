/*
 * Runs the microphone's life as a sequence of commands handled one at a time on a single thread.
 * Each command is dispatched to an `on` overload that checks the engine's state, leaves whatever
 * is running if it must, and then opens or closes the device. A config change that arrives during
 * a session or preview only sets config_deferred_; the Stop or StopPreview that brings the engine
 * back to Idle applies it. Results reach the user through the engine's host.
 */
#include "audio/control_loop.hpp"

#include <fmt/format.h>

#include "audio/health.hpp"
#include "util/log.hpp"

namespace duz::audio {

namespace cmd = core::services::audio_command;

// Moves both senders out of `start`, so it is called only once the device is open; the failure
// path still holds them and closes them itself. Preset 3 is cast as it is, 4 and above become
// Balanced.
SessionStart session_start_from(cmd::Start& start) {
  const DetectionPreset preset = start.preset <= 3 ? static_cast<DetectionPreset>(start.preset) : DetectionPreset::Balanced;
  return SessionStart{start.cap_base, std::move(start.utterance_tx), std::move(start.speech_tx), preset,
                      start.utterance_end, start.device};
}

AudioControl::AudioControl(EngineOptions options) : engine_(new_capture_engine(std::move(options))) {
  if (engine_->sync_warm_mic_setting()) engine_->open_warm_mic_standby();
}

void AudioControl::handle(core::services::AudioCommand command) {
  // The visitor takes the alternative by non-const reference so that a handler can move parts out
  // of the command.
  std::visit([this](auto& c) { on(c); }, command);
}

void AudioControl::on(cmd::Start& start) {
  CaptureEngine& e = *engine_;
  if (e.state() == EngineState::Preview) {
    e.leave_preview();
    // A warm microphone stays open between uses; otherwise the preview's device is released before
    // the next open.
    if (!e.warm_mic()) e.close_capture();
  } else if (e.state() == EngineState::Session) {
    (void)e.end_session();
  }
  (void)e.sync_warm_mic_setting();
  // Precedes the open, so counts made by the new stream are kept.
  reset_capture_counters();

  auto opened = e.open_capture(start.device, start.raw_capture != 0);
  if (opened) {
    e.begin_session(session_start_from(start));
    // Asked only after the session has begun: a stop may have been recorded while the device was
    // opening. In that case the session is ended again at once and no recording state is emitted.
    const auto record = e.host().session_opened();
    if (record.is_recording) {
      e.host().emit_recording_state(true, record.trigger);
    } else {
      DUZ_DEBUG(kRootTarget, "audio thread: session stopped before stream opened; suppressing stale recording:state=true");
      (void)e.end_session();
    }
    return;
  }
  const CaptureError& error = opened.error();
  DUZ_ERROR(kRootTarget, "Failed to open the capture device: {}", error.text());
  const auto record = e.host().session_open_failed();
  e.host().restore_ducking();
  e.host().emit_recording_state(false, record.trigger);
  // These two kinds do not point at the chosen device, so they get the general message; the other
  // four are reported as an issue of that microphone.
  if (error.kind == CaptureErrorKind::EngineBusy || error.kind == CaptureErrorKind::Other) {
    e.host().emit_error(fmt::format("Falha ao capturar áudio: {}", error.text()));
  } else {
    e.host().emit_mic_issue(start.device);
  }
  // The two senders go with `start`, closing the session's channels.
  start.utterance_tx = {};
  start.speech_tx = {};
}

void AudioControl::on(cmd::Stop&) {
  CaptureEngine& e = *engine_;
  const std::uint64_t n = e.end_session();
  // The count covers samples lost because the ring was full.
  if (n > 0) {
    DUZ_WARN(kRootTarget, "audio ring overflowed by {} samples — the analysis thread could not keep up and that speech is gone", n);
  }
  DUZ_INFO(kRootTarget, "Audio session ended");
  if (e.state() != EngineState::Idle) return;
  if (config_deferred_) {
    DUZ_DEBUG(kRootTarget, "audio thread: applying the config change deferred by a session");
    apply_config_change();
  }
}

void AudioControl::on(cmd::StartPreview& preview) {
  CaptureEngine& e = *engine_;
  // A session takes precedence and keeps the device; the preview is dropped, not queued.
  if (e.state() == EngineState::Session) {
    DUZ_DEBUG(kRootTarget, "audio thread: refusing a preview beside a live session");
    return;
  }
  EnginePreviewConfig config;
  // A threshold missing from the command keeps the default of EnginePreviewConfig.
  if (preview.yin_threshold) config.yin_threshold = *preview.yin_threshold;
  if (preview.rms_floor) config.rms_floor = *preview.rms_floor;
  if (e.state() == EngineState::Preview) {
    e.leave_preview();
    if (!e.warm_mic()) e.close_capture();
  }
  auto opened = e.open_capture(preview.device, preview.raw_capture);
  if (opened) {
    (void)e.start_preview(config);
  } else {
    e.host().emit_error(fmt::format("Microfone indisponível: {}", opened.error().text()));
  }
}

void AudioControl::on(cmd::StopPreview&) {
  CaptureEngine& e = *engine_;
  if (e.state() == EngineState::Preview) {
    e.leave_preview();
    if (!e.warm_mic()) e.close_capture();
  }
  // Also runs when no preview was active, so a change still pending in Idle is picked up here.
  if (e.state() == EngineState::Idle && config_deferred_) {
    DUZ_DEBUG(kRootTarget, "audio thread: applying the config change deferred by a preview");
    apply_config_change();
  }
}

void AudioControl::on(cmd::ConfigChanged&) {
  CaptureEngine& e = *engine_;
  if (e.state() != EngineState::Idle) {
    // A flag is enough for several changes in a row, since the setting is read afresh when it is
    // applied.
    config_deferred_ = true;
    DUZ_DEBUG(kRootTarget, "audio thread: deferring a config change until the microphone is free");
    return;
  }
  // Closes even a warm microphone, so that the standby is reopened under the new setting or stays
  // closed when it is off.
  e.close_capture();
  if (e.sync_warm_mic_setting()) e.open_warm_mic_standby();
}

void AudioControl::apply_config_change() {
  CaptureEngine& e = *engine_;
  config_deferred_ = false;
  e.close_capture_if_idle();
  if (e.sync_warm_mic_setting()) e.open_warm_mic_standby();
}

void audio_control_loop(Receiver<core::services::AudioCommand> commands, EngineOptions options) {
  // Built on this thread, so start-up work, including a warm standby, is done before the first
  // command is received.
  AudioControl control(std::move(options));
  while (auto command = commands.recv()) control.handle(std::move(*command));
  // Reached when recv yields nothing more; the engine still exists here, as `control` is destroyed
  // afterwards.
  control.engine().shutdown_analysis_worker();
}

}  // namespace duz::audio
