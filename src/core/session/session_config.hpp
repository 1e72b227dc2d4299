#pragma once
// The settings a dictation session reads from the configuration record (the JSON object of
// its 14 keys that the settings neighbour answers). A key that is missing or of another type
// takes its default, as the configuration loader itself reads it.
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "core/services/settings.hpp"
#include "util/json.hpp"

namespace duz::core::session {

struct SessionConfig {
  std::string language = "pt";  // "" means automatic
  bool auto_paste = true;
  std::string input_device = "default";
  bool cloud = true;  // transcription_mode "cloud" (else "local")
  std::string openai_model = "gpt-4o-mini-transcribe";
  std::uint8_t detection_preset = 1;  // fast 0, balanced 1, accurate 2, noisy 3
  std::string provider = "openai";
  bool raw_capture = true;
};

SessionConfig session_config_from(const json::Json& config);

// load_config of the settings neighbour; its error text unchanged.
tl::expected<SessionConfig, std::string> load_session_config(services::SettingsService& settings);

}  // namespace duz::core::session
