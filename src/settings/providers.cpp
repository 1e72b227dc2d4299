/*
 * Maps each provider to its fixed data and finds its API key. resolve_provider_key asks the
 * credential store, then the environment, then the ".env" files, and a blank value at one stage
 * lets the search go on to the next. KeyLookup carries the environment function and the root
 * folders, so the lookups depend on what the caller passes in, while the credential store is read
 * directly. Values are trimmed before they are accepted as keys.
 */
#include "settings/providers.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "settings/credentials.hpp"
#include "settings/paths.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace duz::settings {

namespace fs = std::filesystem;
using json::Json;

namespace {

// provider_info indexes this table by the enum's numeric value, so the rows must keep the enum's
// order.
constexpr std::array<ProviderInfo, 3> kProviders{{
    {Provider::Openai, "OpenAI", "OPENAI_API_KEY", "provider:openai", "https://api.openai.com",
     "/v1/audio/transcriptions"},
    {Provider::Groq, "Groq", "GROQ_API_KEY", "provider:groq", "https://api.groq.com",
     "/openai/v1/audio/transcriptions"},
    {Provider::Together, "TogetherAI", "TOGETHER_API_KEY", "provider:together", "https://api.together.xyz",
     "/v1/audio/transcriptions"},
}};

// substr stops at the end of a shorter text, so "gp" against "gpt-" compares unequal instead of
// reading past the end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_quote(char c) { return c == '"' || c == '\''; }

// `folders` counts the start folder itself, so 6 means the start and five ancestors. Starting at
// /home/a/app gives .env in /home/a/app, /home/a, /home and /, then stops early because the root
// is its own parent.
void add_with_ancestors(std::vector<fs::path>& out, const std::optional<fs::path>& start, int folders) {
  if (!start) return;
  fs::path folder = *start;
  for (int i = 0; i < folders; ++i) {
    out.push_back(folder / ".env");
    fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) break;
    folder = parent;
  }
}

// A variable's value when it is valid text and not blank.
std::optional<std::string> usable_env(const KeyLookup& lookup, std::string_view name) {
  // An empty function would throw when called; it counts as having no environment.
  if (!lookup.env) return std::nullopt;
  auto value = lookup.env(std::string(name));
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  auto trimmed = unicode::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

const ProviderInfo& provider_info(Provider provider) { return kProviders[static_cast<std::size_t>(provider)]; }

std::string provider_endpoint(Provider provider) {
  const auto& info = provider_info(provider);
  return fmt::format("{}{}", info.api_host, info.endpoint_path);
}

// Keeps a configured model from reaching a provider under another provider's naming. For Groq,
// "gpt-4o-transcribe" becomes "whisper-large-v3-turbo", while a name without either prefix passes
// unchanged. For Together, "whisper-1" becomes "openai/whisper-large-v3", and only names starting
// with "openai/" are kept.
std::string model_for_provider(Provider provider, std::string_view model) {
  switch (provider) {
    case Provider::Openai: return std::string(model);
    case Provider::Groq:
      if (starts_with(model, "gpt-") || starts_with(model, "openai/")) return "whisper-large-v3-turbo";
      return std::string(model);
    case Provider::Together:
      if (starts_with(model, "openai/")) return std::string(model);
      return "openai/whisper-large-v3";
  }
  return std::string(model);
}

// A folder that cannot be determined leaves its root empty, and add_with_ancestors then adds
// nothing for it.
DotenvRoots process_dotenv_roots() {
  DotenvRoots roots;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) roots.working_dir = cwd;
  if (auto exe = executable_path()) roots.executable_dir = exe->parent_path();
  return roots;
}

// The roots often share ancestors, and unique drops only neighbouring duplicates, so the sort must
// come first. The sorted order is also the lookup order: /home/a/.env comes before
// /home/a/app/.env because ".env" sorts before "app", so the outer file is consulted first.
std::vector<fs::path> dotenv_candidates(const DotenvRoots& roots) {
  std::vector<fs::path> files;
  add_with_ancestors(files, roots.working_dir, 6);
  add_with_ancestors(files, roots.executable_dir, 8);
  add_with_ancestors(files, roots.resource_dir, 8);
  // path ordering compares element by element, each element's text byte by byte.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// Works on views into `text` and copies only the result. The line `export GROQ_API_KEY = "abc"`
// loses its first 7 characters, splits at the equals sign into a trimmed name and `"abc"`, and
// yields abc.
std::optional<std::string> dotenv_value_in(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Advancing before the line is examined lets each continue below move on to the next line; a
    // last line without a newline leaves the text empty and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    line = unicode::trim(line);  // also takes the carriage return of a CRLF line
    if (line.empty() || line.front() == '#') continue;
    if (starts_with(line, "export ")) line.remove_prefix(7);
    // Only the first equals sign splits the line, so a value may contain more of them.
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // The name must match exactly, including case.
    if (unicode::trim(line.substr(0, equals)) != name) continue;
    std::string_view value = unicode::trim(line.substr(equals + 1));
    while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
    if (value.empty()) continue;  // a later definition may still give one
    return std::string(value);
  }
  return std::nullopt;
}

// The environment is read anew at each call of `env`, but the roots are fixed here, so a later
// change of working folder has no effect on this lookup.
KeyLookup process_key_lookup() {
  KeyLookup lookup;
  lookup.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  lookup.roots = process_dotenv_roots();
  return lookup;
}

// A file that cannot be read or is not valid UTF-8 is skipped rather than reported. The result may
// still have blanks that stood inside quotes, so both callers trim it.
std::optional<std::string> dotenv_lookup(const KeyLookup& lookup, std::string_view name) {
  for (const auto& file : dotenv_candidates(lookup.roots)) {
    auto text = read_whole_file(file);
    if (!text || !unicode::is_valid_utf8(*text)) continue;
    if (auto value = dotenv_value_in(*text, name)) return value;
  }
  return std::nullopt;
}

tl::expected<std::string, std::string> resolve_provider_key(const KeyLookup& lookup, Provider provider) {
  const auto& info = provider_info(provider);
  auto stored = read_provider_key(provider);
  // A failing store ends the search, so its error is not hidden by a key from elsewhere.
  if (!stored) return tl::unexpected(stored.error());
  // The outer result says whether the store answered, the inner optional whether it holds a key.
  if (*stored) {
    auto trimmed = unicode::trim(**stored);
    if (!trimmed.empty()) {
      DUZ_DEBUG(kConfigLogTarget, "resolve_provider_key: keyring hit, trimmed length={}", trimmed.size());
      return std::string(trimmed);
    }
  }
  if (auto from_env = usable_env(lookup, info.env_var)) {
    DUZ_DEBUG(kConfigLogTarget, "resolve_provider_key: env hit, trimmed length={}", from_env->size());
    return std::move(*from_env);
  }
  if (auto from_file = dotenv_lookup(lookup, info.env_var)) {
    // A quoted value may hold blanks inside its quotes; the key sent is never padded.
    auto trimmed = unicode::trim(*from_file);
    if (!trimmed.empty()) {
      DUZ_DEBUG(kConfigLogTarget, "resolve_provider_key: dotenv hit, trimmed length={}", trimmed.size());
      return std::string(trimmed);
    }
  }
  // For Groq the text begins "Groq API key not configured." and names GROQ_API_KEY.
  return tl::unexpected(fmt::format("{} API key not configured. Add it in Settings, or set {} in your environment or .env.",
                                    info.display_name, info.env_var));
}

// usable_env has already rejected blank values, but a ".env" value made of quoted blanks must be
// ruled out here.
bool openai_key_in_environment(const KeyLookup& lookup) {
  constexpr std::string_view name = "OPENAI_API_KEY";
  if (usable_env(lookup, name)) return true;
  auto from_file = dotenv_lookup(lookup, name);
  return from_file && !unicode::trim(*from_file).empty();
}

// Answers a JSON boolean and has no error path of its own; a key held only in the credential store
// gives false.
tl::expected<Json, std::string> has_api_key_command(const KeyLookup& lookup) {
  return Json(openai_key_in_environment(lookup));
}

}  // namespace duz::settings
