#pragma once
// What the core's start-up and commands call in settings and local storage. The configuration
// travels as the JSON object that "get_config" answers (its 14 keys, wire names), so the core
// reads only the keys it needs. Tests use tests/fakes/core/fake_neighbours.hpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "framework/app.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace duz::core::services {

// Why save_config refused or failed.
struct ConfigSaveError {
  enum class Kind { DeviceUnavailable, Other };
  Kind kind = Kind::Other;
  std::string detail;  // the normalised device name, or the message
  // "Input device '{}' is not available", or the message unchanged.
  std::string text() const {
    return kind == Kind::DeviceUnavailable ? "Input device '" + detail + "' is not available" : detail;
  }
};

// The bring-your-own-key route of one provider.
struct ProviderRoute {
  tl::expected<std::string, std::string> key;  // the API key, or why none resolves
  std::string model;                           // the model sent for the configured one
  std::string endpoint;                        // the provider's transcription address
};

// One dictation as the history stores it.
struct TranscriptEntry {
  std::string text;  // trimmed
  std::int64_t word_count = 0;
  std::optional<std::int64_t> duration_ms;
  std::string language;  // "" when automatic
  std::string mode;      // "cloud" or "local"
};

class SettingsService {
 public:
  virtual ~SettingsService() = default;

  // Copies the legacy folder's files once; logs its own failures.
  virtual void migrate_legacy_data() = 0;
  // The configuration record as a JSON object, or the store's error text.
  virtual tl::expected<json::Json, std::string> load_config() = 0;
  // Normalises and writes a configuration object (the form load_config answers) with the
  // device check and the start-at-login registration of the configuration commands.
  virtual tl::expected<void, ConfigSaveError> save_config(const framework::AppHandle& app, const json::Json& config) = 0;
  // The defaults, as the same JSON object.
  virtual json::Json default_config() = 0;
  // The stored account token (none when there is none), or the credential store's error.
  virtual tl::expected<std::optional<std::string>, std::string> read_account_token() = 0;
  // `provider` is the configured wire name ("openai", "groq", "together"); the key comes from
  // the credential store, then the environment, then ".env" files.
  virtual ProviderRoute provider_route(std::string_view provider, std::string_view configured_model) = 0;
  // Stores one dictation in the history, dated by `clock`'s wall time.
  virtual tl::expected<void, std::string> insert_transcript(const TranscriptEntry& entry,
                                                            std::shared_ptr<Clock> clock) = 0;
  // The application configuration folder, or why it cannot be determined.
  virtual tl::expected<std::filesystem::path, std::string> app_config_dir() = 0;
  // The newest stored transcript after the clean-up filter; none for an empty history or a
  // newest row that the filter empties (older rows are not tried).
  virtual tl::expected<std::optional<std::string>, std::string> last_transcript_text() = 0;

  // The configuration watcher's two thread bodies, sharing their pending and last-applied
  // values; setup starts the apply loop, then the watch thread. Both end when `stop` is set.
  struct ConfigWatcherThreads {
    std::function<void()> apply_loop;
    std::function<void()> watch_thread;
  };
  virtual ConfigWatcherThreads make_config_watcher(framework::AppHandle app, std::filesystem::path config_dir,
                                                   WorkerStopFlag stop) = 0;
};

}  // namespace duz::core::services
