#pragma once
// The bring-your-own-key providers: what belongs to each (display name, environment variable,
// credential entry, endpoint), which model is sent for the configured one, and where the key
// comes from: the credential store, then the environment, then ".env" files. Only a key's
// trimmed length is ever logged.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "settings/config.hpp"
#include "util/json.hpp"

namespace duz::settings {

struct ProviderInfo {
  Provider provider;
  std::string_view display_name;   // "OpenAI", "Groq", "TogetherAI"
  std::string_view env_var;        // "OPENAI_API_KEY", ...
  std::string_view credential_user;  // "provider:openai", ...
  std::string_view api_host;       // the provider's public API host, over TLS
  std::string_view endpoint_path;  // the transcription endpoint under that host
};

const ProviderInfo& provider_info(Provider provider);
// The full transcription endpoint address: host followed by path.
std::string provider_endpoint(Provider provider);

// The model actually sent to `provider` for the configured model text.
std::string model_for_provider(Provider provider, std::string_view configured_model);

// The folders whose ".env" files are candidates, each with some of its ancestors.
struct DotenvRoots {
  std::optional<std::filesystem::path> working_dir;     // and up to 5 ancestors
  std::optional<std::filesystem::path> executable_dir;  // and up to 7 ancestors
  std::optional<std::filesystem::path> resource_dir;    // and up to 7 ancestors
};
// The process's working folder and program folder (no resource folder is known yet).
DotenvRoots process_dotenv_roots();

// Every candidate ".env" file, sorted by path component by component, duplicates removed.
std::vector<std::filesystem::path> dotenv_candidates(const DotenvRoots& roots);

// The value a ".env" text gives `name`: the first line defining it with a non-empty value.
std::optional<std::string> dotenv_value_in(std::string_view text, std::string_view name);

// Where keys are looked up besides the credential store: the environment and ".env" files.
struct KeyLookup {
  std::function<std::optional<std::string>(const std::string&)> env;
  DotenvRoots roots;
};
// The process environment and the process's ".env" roots.
KeyLookup process_key_lookup();

// The value of `name` from the first candidate ".env" file (valid UTF-8 only) that defines it
// non-empty, or nothing. Nothing is cached.
std::optional<std::string> dotenv_lookup(const KeyLookup& lookup, std::string_view name);

// The provider's key: the credential store first (its error is returned at once), then the
// environment variable, then ".env"; otherwise "{name} API key not configured. ...".
tl::expected<std::string, std::string> resolve_provider_key(const KeyLookup& lookup, Provider provider);

// Whether an OpenAI key is available from the environment or a ".env" file (the credential
// store plays no part).
bool openai_key_in_environment(const KeyLookup& lookup);

// Body of "has_api_key".
tl::expected<json::Json, std::string> has_api_key_command(const KeyLookup& lookup);

}  // namespace duz::settings
