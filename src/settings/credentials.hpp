#pragma once
// The account token and the provider keys, kept in the desktop's credential store (the Secret
// Service on this desktop), never in a file of ours and never in a plaintext fallback. Entries
// are addressed by service "velmora" and a user name; nothing is cached, so an entry changed
// outside the program is seen at the next access. The six credential commands answer only the
// dashboard window: no other page needs them, and the pill must never read the account token.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "settings/config.hpp"
#include "util/json.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::settings {

inline constexpr std::string_view kCredentialService = "velmora";
inline constexpr std::string_view kAccountTokenUser = "velmora-voice-desktop-token";
inline constexpr std::string_view kDashboardLabel = "dashboard";
// The largest key or token accepted from a page, in UTF-8 bytes.
inline constexpr std::size_t kMaxSecretBytes = 4096;
// What one credential can hold: 2560 bytes of UTF-16, that is 1280 code units. Kept on every
// platform so that a key accepted here is accepted by every build.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

struct CredentialEntry {
  std::string service;
  std::string user;
  // "{user}.{service}": the entry's name where the store shows one.
  std::string target_name() const { return user + "." + service; }
};

// A failed store operation: no such entry (never a failure for the program) or the store's
// own description of what went wrong.
struct CredentialError {
  bool no_entry = false;
  std::string text;
  static CredentialError missing() { return {true, "no such credential"}; }
  static CredentialError failure(std::string text) { return {false, std::move(text)}; }
};

// One platform credential store. Each call is one request to the store.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual tl::expected<std::string, CredentialError> read(const CredentialEntry& entry) = 0;
  virtual tl::expected<void, CredentialError> write(const CredentialEntry& entry, std::string_view secret) = 0;
  virtual tl::expected<void, CredentialError> erase(const CredentialEntry& entry) = 0;
};

// The store of this platform (built by the platform library).
std::shared_ptr<CredentialBackend> make_platform_credential_store();

// The process's credential store: the platform store, installed once on the first access
// (concurrent first callers wait for that installation). It cannot fail.
std::shared_ptr<CredentialBackend> default_credential_store();

#ifdef DUZ_TEST_HOOKS
// A store holding entries in memory, for tests and the test build's fakes. `fail_with` makes
// every operation fail with that text (a store that cannot be reached).
class InMemoryCredentialStore final : public CredentialBackend {
 public:
  tl::expected<std::string, CredentialError> read(const CredentialEntry& entry) override;
  tl::expected<void, CredentialError> write(const CredentialEntry& entry, std::string_view secret) override;
  tl::expected<void, CredentialError> erase(const CredentialEntry& entry) override;
  void fail_with(std::optional<std::string> text);
  std::optional<std::string> peek(std::string_view user) const;

 private:
  struct State {
    std::vector<std::pair<std::string, std::string>> entries;  // target name, secret
    std::optional<std::string> failure;
  };
  mutable RecoveringMutex<State> state_{"InMemoryCredentialStore"};
};

// Forgets the installed store; the next access installs what `factory` builds (the platform
// store when no factory is given).
void reset_credential_store_for_tests(std::function<std::shared_ptr<CredentialBackend>()> factory = nullptr);
// How many times a store has been installed since the last reset.
int credential_store_installations_for_tests();
#endif

tl::expected<CredentialEntry, std::string> account_token_entry();
tl::expected<CredentialEntry, std::string> provider_key_entry(Provider provider);
std::string_view provider_user_name(Provider provider);

// The stored text exactly as stored, none when no entry exists, or the store's error text.
tl::expected<std::optional<std::string>, std::string> read_account_token();
tl::expected<std::optional<std::string>, std::string> read_provider_key(Provider provider);

// Exactly "openai", "groq" or "together"; otherwise "Unknown provider: {}".
tl::expected<Provider, std::string> parse_provider(std::string_view text);
// True when a key is stored for the provider and is not only white space.
tl::expected<bool, std::string> provider_key_present(std::string_view provider);

// Command bodies: `window` is the label of the calling window; from any window but the
// dashboard they answer "{command} is dashboard-only".
tl::expected<json::Json, std::string> provider_key_set_command(std::string_view window, std::string_view provider,
                                                               std::string_view key);
tl::expected<json::Json, std::string> provider_key_has_command(std::string_view window, std::string_view provider);
tl::expected<json::Json, std::string> provider_key_clear_command(std::string_view window, std::string_view provider);
tl::expected<json::Json, std::string> auth_set_token_command(std::string_view window, std::string_view token);
tl::expected<json::Json, std::string> auth_get_token_command(std::string_view window);
tl::expected<json::Json, std::string> auth_clear_token_command(std::string_view window);

}  // namespace duz::settings
