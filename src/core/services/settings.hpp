#pragma once
// What the core's start-up and commands call in settings and local storage. The configuration
// travels as the JSON object that "get_config" answers (its 14 keys, wire names), so the core
// reads only the keys it needs. Tests use tests/fakes/core/fake_neighbours.hpp.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "framework/app.hpp"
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
  // The application configuration folder, or why it cannot be determined.
  virtual tl::expected<std::filesystem::path, std::string> app_config_dir() = 0;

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
