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

class SettingsService {
 public:
  virtual ~SettingsService() = default;

  // Copies the legacy folder's files once; logs its own failures.
  virtual void migrate_legacy_data() = 0;
  // The configuration record as a JSON object, or the store's error text.
  virtual tl::expected<json::Json, std::string> load_config() = 0;
  // The defaults, as the same JSON object.
  virtual json::Json default_config() = 0;
  // The stored account token (none when there is none), or the credential store's error.
  virtual tl::expected<std::optional<std::string>, std::string> read_account_token() = 0;
  // Whether an OpenAI key is available from the environment or a ".env" file (the credential
  // store plays no part).
  virtual bool openai_key_in_environment() = 0;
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
