/*
 * Answers each session entry point with one fixed error and ignores the arguments, so a caller
 * gets a failure result and no session is started, stopped or cancelled.
 */
#include "core/session_control.hpp"

#include "core/commands/unavailable_commands.hpp"

namespace duz::core {

tl::expected<void, std::string> start_recording_with_mode(const framework::AppHandle&, bool, RecordingTrigger) {
  return tl::unexpected(std::string(commands::kNotAvailable));
}

tl::expected<std::string, std::string> stop_and_commit(const framework::AppHandle&) {
  return tl::unexpected(std::string(commands::kNotAvailable));
}

tl::expected<void, std::string> cancel_session(const framework::AppHandle&) {
  return tl::unexpected(std::string(commands::kNotAvailable));
}

}  // namespace duz::core
