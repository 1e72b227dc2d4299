/*
 * Turns the loosely typed configuration object into a SessionConfig. Each setting starts at the
 * struct's default and is replaced when the object holds a usable value, so a damaged record still
 * gives a complete configuration; load_session_config fails just when the store does.
 */
#include "core/session/session_config.hpp"

#include <array>
#include <string_view>

namespace duz::core::session {

namespace {

// The type check comes before get, which would throw on a number or null.
std::string text_or(const json::Json& config, const char* key, std::string fallback) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool flag_or(const json::Json& config, const char* key, bool fallback) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace

SessionConfig session_config_from(const json::Json& config) {
  SessionConfig c;
  if (!config.is_object()) return c;
  c.language = text_or(config, "language", c.language);
  c.auto_paste = flag_or(config, "auto_paste", c.auto_paste);
  c.input_device = text_or(config, "input_device", c.input_device);
  // Any text but "local" selects the cloud route, an unknown one included.
  c.cloud = text_or(config, "transcription_mode", "cloud") != "local";
  c.openai_model = text_or(config, "openai_model", c.openai_model);
  constexpr std::array<std::string_view, 4> kPresets{"fast", "balanced", "accurate", "noisy"};
  const std::string preset = text_or(config, "detection_preset", "balanced");
  // The array position is the stored number: "accurate" gives 2. An unknown name matches nothing
  // and leaves 1.
  for (std::size_t i = 0; i < kPresets.size(); ++i) {
    if (preset == kPresets[i]) c.detection_preset = static_cast<std::uint8_t>(i);
  }
  const std::string provider = text_or(config, "provider", c.provider);
  // An unknown provider keeps the default "openai".
  if (provider == "openai" || provider == "groq" || provider == "together") c.provider = provider;
  c.raw_capture = flag_or(config, "raw_capture", c.raw_capture);
  return c;
}

tl::expected<SessionConfig, std::string> load_session_config(services::SettingsService& settings) {
  auto config = settings.load_config();
  if (!config) return tl::unexpected(config.error());
  return session_config_from(*config);
}

}  // namespace duz::core::session
