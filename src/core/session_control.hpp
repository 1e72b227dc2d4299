#pragma once
// Entry points of the dictation session pipeline (src/core/session/) that the commands, the
// hotkey code and the sign-out task call: start, stop and commit, cancel.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/app_state.hpp"
#include "framework/app.hpp"

namespace duz::core {

inline constexpr std::string_view kSignInRequired = "Entre na sua conta para usar o DuzivurOveri.";
inline constexpr std::string_view kNoRoute = "Entre na sua conta ou adicione uma chave de API nas Configurações.";
inline constexpr std::string_view kLocalUnavailable =
    "Local transcription is not available in this build (cloud-only). Switch to Cloud mode in Settings, or rebuild "
    "with `--features local-whisper`.";
inline constexpr std::string_view kAudioThreadNotInitialized = "Audio thread not initialized";

// Starts a session; success also when one is already recording (nothing changes then). Runs on
// a runtime worker; `auto_stop` lets the segmenter end the utterance, and with it the session,
// at silence.
tl::expected<void, std::string> start_recording_with_mode(const framework::AppHandle& app, bool auto_stop,
                                                          RecordingTrigger trigger);
// Ends the running session and commits it: delivery, history, the pill's outcome and metrics.
// Answers the session's text; the empty text at once when no session was recording (or another
// caller claimed it). Blocks up to 60 s for the last transcription.
tl::expected<std::string, std::string> stop_and_commit(const framework::AppHandle& app);
// Marks the running session cancelled and ends it: its text is neither typed nor stored.
tl::expected<void, std::string> cancel_session(const framework::AppHandle& app);

}  // namespace duz::core
