// Settings and local storage wired into the core: the settings neighbour (the configuration
// record, the account token, the application folder and the one-time legacy migration that
// setup runs first), and the bodies of the configuration, key, credential and history
// commands. The window rule of the six token and key commands (dashboard only) is the command
// table's; the credential bodies are handed the calling window all the same and keep their
// own check, so that the account token stays out of the pill's reach whatever the table says.
//
// The test build (DUZ_TEST_HOOKS) reads two variables, once, when the program is wired:
//   DUZIVUROVERI_TEST_KEYRING=memory    the credential store is an empty in-memory store of this
//                                       process instead of the Secret Service. Any other
//                                       non-empty value gives a store whose every operation
//                                       fails, so a mistyped choice never reaches a real keyring.
//   DUZIVUROVERI_TEST_CAPTURE_DEVICES   the capture device list that set_config's device check
//                                       reads: a JSON array of device names, or a JSON string
//                                       that the enumeration fails with. Unset, the check asks
//                                       the audio neighbour, as the release build always does.
// Release builds have neither.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/services/neighbours.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"
#include "settings/data_migration.hpp"
#include "settings/history.hpp"
#include "settings/paths.hpp"
#include "settings/providers.hpp"
#include "transcription/filters.hpp"
#include "wiring/settings_wiring.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {

namespace {

namespace fs = std::filesystem;
using core::commands::CommandContext;
using core::commands::CommandResult;
using DeviceList = tl::expected<std::vector<std::string>, std::string>;

std::optional<fs::path> resolved(const tl::expected<fs::path, std::string>& path) {
  if (path) return *path;
  return std::nullopt;
}

// What the configuration commands share: the store and start-at-login registration, and the
// capture device list the test build may script in place of the audio neighbour's.
struct ConfigWiring {
  settings::ConfigContext base;
  settings::CaptureDeviceLister scripted_devices;

  // The context of one call: the device check asks the program's audio neighbour.
  settings::ConfigContext for_call(const framework::AppHandle& app) const {
    settings::ConfigContext context = base;
    if (scripted_devices) {
      context.capture_devices = scripted_devices;
    } else {
      context.capture_devices = [app]() -> DeviceList {
        return app->state<core::services::Neighbours>()->audio->enumerate_capture_devices();
      };
    }
    return context;
  }
};

// The settings neighbour of the core over the settings library.
class ProgramSettings final : public core::services::SettingsService {
 public:
  explicit ProgramSettings(std::shared_ptr<const ConfigWiring> wiring)
      : wiring_(std::move(wiring)), stand_in_(core::services::unbuilt_neighbours().settings) {}

  void migrate_legacy_data() override {
    // The legacy folder sits beside the program's own one, in the user's configuration home.
    settings::migrate_legacy_data(resolved(settings::app_folder()), resolved(settings::config_home()));
  }
  tl::expected<json::Json, std::string> load_config() override {
    auto config = settings::load_config(wiring_->base);
    if (!config) return tl::unexpected(config.error());
    return settings::config_to_json(*config);
  }
  // The object is read as a stored one would be, so a key it lacks keeps its default.
  tl::expected<void, core::services::ConfigSaveError> save_config(const framework::AppHandle& app,
                                                                 const json::Json& config) override {
    auto saved = settings::save_config(wiring_->for_call(app), settings::config_from_stored(config));
    if (saved) return {};
    using Kind = core::services::ConfigSaveError::Kind;
    bool unavailable = saved.error().kind == settings::ConfigSaveError::Kind::DeviceUnavailable;
    return tl::unexpected(
        core::services::ConfigSaveError{unavailable ? Kind::DeviceUnavailable : Kind::Other, saved.error().detail});
  }
  json::Json default_config() override { return settings::config_to_json(settings::default_config()); }
  tl::expected<std::optional<std::string>, std::string> read_account_token() override {
    return settings::read_account_token();
  }
  core::services::ProviderRoute provider_route(std::string_view provider, std::string_view configured_model) override {
    // The configuration loader only ever hands over known wire names; anything else reads as
    // the default provider, as the loader itself would read it.
    const auto kind = settings::from_wire_name<settings::Provider>(provider).value_or(settings::Provider::Openai);
    return core::services::ProviderRoute{settings::resolve_provider_key(settings::process_key_lookup(), kind),
                                         settings::model_for_provider(kind, configured_model),
                                         settings::provider_endpoint(kind)};
  }
  tl::expected<void, std::string> insert_transcript(const core::services::TranscriptEntry& entry,
                                                    std::shared_ptr<Clock> clock) override {
    auto folder = settings::app_folder();
    if (!folder) return tl::unexpected(folder.error());
    return settings::insert_transcript(settings::HistoryStore(*folder, std::move(clock)), entry.text, entry.word_count,
                                       entry.duration_ms, entry.language, entry.mode);
  }
  tl::expected<std::filesystem::path, std::string> app_config_dir() override { return settings::app_folder(); }
  // Paste-last's text: the newest row as the clean-up filter leaves it.
  tl::expected<std::optional<std::string>, std::string> last_transcript_text() override {
    auto folder = settings::app_folder();
    if (!folder) return tl::unexpected(folder.error());
    return settings::last_transcript_text(settings::HistoryStore(*folder), [](const std::string& text) {
      return transcription::filter_hallucinations(text);
    });
  }
  // The configuration watcher comes with later work; until then its stand-in runs.
  ConfigWatcherThreads make_config_watcher(framework::AppHandle app, std::filesystem::path config_dir,
                                           WorkerStopFlag stop) override {
    return stand_in_->make_config_watcher(std::move(app), std::move(config_dir), std::move(stop));
  }

 private:
  std::shared_ptr<const ConfigWiring> wiring_;
  std::shared_ptr<core::services::SettingsService> stand_in_;
};

#if DUZ_TEST_HOOKS
void choose_test_keyring() {
  const char* choice = std::getenv("DUZIVUROVERI_TEST_KEYRING");
  if (!choice || !*choice) return;
  std::string name(choice);
  settings::reset_credential_store_for_tests([name] {
    auto store = std::make_shared<settings::InMemoryCredentialStore>();
    if (name != "memory") store->fail_with(fmt::format("test keyring `{}` is not known (the choice is memory)", name));
    return store;
  });
}

settings::CaptureDeviceLister scripted_capture_devices() {
  constexpr const char* kVariable = "DUZIVUROVERI_TEST_CAPTURE_DEVICES";
  const char* script = std::getenv(kVariable);
  if (!script) return nullptr;
  DeviceList listed = [&]() -> DeviceList {
    auto parsed = json::parse(script);
    if (!parsed) return tl::unexpected(fmt::format("{}: {}", kVariable, parsed.error()));
    if (parsed->is_string()) return tl::unexpected(parsed->get<std::string>());
    std::vector<std::string> names;
    if (parsed->is_array()) {
      for (const auto& name : *parsed) {
        if (!name.is_string()) break;
        names.push_back(name.get<std::string>());
      }
      if (names.size() == parsed->size()) return names;
    }
    return tl::unexpected(fmt::format("{}: a JSON array of device names, or an error text", kVariable));
  }();
  return [listed] { return listed; };
}
#endif

void wire_config_commands(core::commands::CommandBodies& bodies, std::shared_ptr<const ConfigWiring> config) {
  bodies.get_config = [config](const CommandContext&) -> CommandResult {
    return settings::get_config_command(config->base);
  };
  bodies.set_config = [config](const CommandContext& c, const json::Json& value) -> CommandResult {
    return settings::set_config_command(config->for_call(c.app), value);
  };
  bodies.has_api_key = [](const CommandContext&) -> CommandResult {
    return settings::has_api_key_command(settings::process_key_lookup());
  };
}

void wire_credential_commands(core::commands::CommandBodies& bodies) {
  bodies.auth_get_token = [](const CommandContext& c) { return settings::auth_get_token_command(c.window_label); };
  bodies.auth_set_token = [](const CommandContext& c, const std::string& token) {
    return settings::auth_set_token_command(c.window_label, token);
  };
  bodies.auth_clear_token = [](const CommandContext& c) { return settings::auth_clear_token_command(c.window_label); };
  bodies.provider_key_set = [](const CommandContext& c, const std::string& provider, const std::string& key) {
    return settings::provider_key_set_command(c.window_label, provider, key);
  };
  bodies.provider_key_has = [](const CommandContext& c, const std::string& provider) {
    return settings::provider_key_has_command(c.window_label, provider);
  };
  bodies.provider_key_clear = [](const CommandContext& c, const std::string& provider) {
    return settings::provider_key_clear_command(c.window_label, provider);
  };
}

}  // namespace

void wire_settings(core::RunOptions& options, core::commands::CommandBodies& bodies) {
  auto config = std::make_shared<ConfigWiring>();
  config->base = settings::default_config_context(nullptr);
#if DUZ_TEST_HOOKS
  choose_test_keyring();
  config->scripted_devices = scripted_capture_devices();
#endif
  options.neighbours.settings = std::make_shared<ProgramSettings>(config);
  wire_config_commands(bodies, config);
  wire_credential_commands(bodies);
  wire_history(bodies);
}

}  // namespace duz::wiring
