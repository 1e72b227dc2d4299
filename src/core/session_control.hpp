#pragma once
// Entry points of the dictation session pipeline that other parts of the core call: start,
// stop and commit, cancel. Until the session pipeline is built they answer
// "not available in this build" without touching any state.
#include <string>

#include <tl/expected.hpp>

#include "core/app_state.hpp"
#include "framework/app.hpp"

namespace duz::core {

// Starts a session; success also when one is already recording. Runs on a runtime worker.
tl::expected<void, std::string> start_recording_with_mode(const framework::AppHandle& app, bool auto_stop,
                                                          RecordingTrigger trigger);
// Ends the running session and commits it; the session's text (empty when none was running).
tl::expected<std::string, std::string> stop_and_commit(const framework::AppHandle& app);
// Marks the running session cancelled and ends it.
tl::expected<void, std::string> cancel_session(const framework::AppHandle& app);

}  // namespace duz::core
