/*
 * Carries the dashboard's credential commands from their arguments to the process-wide credential
 * store and back. A command checks the calling window first, then its arguments, and only then
 * passes an entry to read_entry, write_entry or erase_entry, which fetch the store through
 * default_credential_store. Those helpers turn store errors into plain text and treat a missing
 * entry as a normal result. The one piece of shared state in ordinary builds is the lazily filled
 * store slot; test builds add an in-memory store and a way to replace the slot's content.
 */
#include "settings/credentials.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "settings/providers.hpp"
#include "util/unicode.hpp"

namespace duz::settings {

using json::Json;

namespace {

// `factory` is set only by the test reset, so without it the platform store is built.
// `installations` lets tests confirm that concurrent first callers led to a single installation.
struct StoreSlot {
  std::shared_ptr<CredentialBackend> store;
  std::function<std::shared_ptr<CredentialBackend>()> factory;
  int installations = 0;
};

// A function-local static is constructed on first use, and C++ makes that construction
// thread-safe, so the slot is ready even for a caller that runs during static initialisation.
RecoveringMutex<StoreSlot>& store_slot() {
  static RecoveringMutex<StoreSlot> slot("credential store");
  return slot;
}

// Covers U+0000 to U+001F, and U+007F to U+009F. The test needs decoded code points: the second
// UTF-8 byte of "À" (C3 80) falls in the upper range although the character itself, U+00C0, is
// allowed.
bool has_control_character(std::string_view text) {
  for (unicode::CodePoint cp : unicode::decode(text)) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

// Code points above U+FFFF need a surrogate pair in UTF-16. An emoji such as U+1F600 is four UTF-8
// bytes and counts as two units, while "é" is two bytes and one unit.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unicode::CodePoint cp : unicode::decode(text)) units += cp > 0xFFFF ? 2 : 1;
  return units;
}

// Keeps three outcomes apart: a secret, an empty optional when no entry exists, and an error when
// the store failed. Callers can so tell "not set" from "could not look". An entry that is itself
// an error is passed on before the store is touched.
tl::expected<std::optional<std::string>, std::string> read_entry(const tl::expected<CredentialEntry, std::string>& entry) {
  if (!entry) return tl::unexpected(entry.error());
  auto secret = default_credential_store()->read(*entry);
  if (secret) return std::optional<std::string>(std::move(*secret));
  if (secret.error().no_entry) return std::optional<std::string>();
  return tl::unexpected(secret.error().text);
}

tl::expected<Json, std::string> write_entry(const tl::expected<CredentialEntry, std::string>& entry,
                                            std::string_view secret) {
  if (!entry) return tl::unexpected(entry.error());
  // A second limit after the commands' byte limit. An ASCII key of 2000 characters passes the
  // 4096-byte check but is refused here, as 2000 exceeds 1280 units; exactly 1280 is accepted. The
  // message gives the limit as 1280 * 2 = 2560.
  if (utf16_units(secret) > kMaxSecretUtf16Units) {
    return tl::unexpected(fmt::format("Value of '{}' is longer than the platform limit of {} chars",
                                      "password encoded as UTF-16", kMaxSecretUtf16Units * 2));
  }
  auto written = default_credential_store()->write(*entry, secret);
  if (!written) return tl::unexpected(written.error().text);
  return Json(nullptr);
}

// Erasing an entry that does not exist succeeds, so a clear command can be repeated without an
// error.
tl::expected<Json, std::string> erase_entry(const tl::expected<CredentialEntry, std::string>& entry) {
  if (!entry) return tl::unexpected(entry.error());
  auto erased = default_credential_store()->erase(*entry);
  if (!erased && !erased.error().no_entry) return tl::unexpected(erased.error().text);
  return Json(nullptr);
}

tl::expected<void, std::string> dashboard_only(std::string_view window, std::string_view command) {
  if (window == kDashboardLabel) return {};
  return tl::unexpected(fmt::format("{} is dashboard-only", command));
}

}  // namespace

// Returns a shared pointer and releases the slot's lock, so requests to the store run outside it.
// A caller keeps its store alive even if the slot is reset meanwhile.
std::shared_ptr<CredentialBackend> default_credential_store() {
  // The lock makes concurrent first callers wait for the one installation.
  auto slot = store_slot().lock(kConfigLogTarget, "install credential store");
  if (!slot->store) {
    slot->store = slot->factory ? slot->factory() : make_platform_credential_store();
    ++slot->installations;
  }
  return slot->store;
}

#ifdef DUZ_TEST_HOOKS
// The old store is only released here. The new factory runs at the next access, which then counts
// as installation 1.
void reset_credential_store_for_tests(std::function<std::shared_ptr<CredentialBackend>()> factory) {
  auto slot = store_slot().lock(kConfigLogTarget, "reset credential store");
  slot->store.reset();
  slot->factory = std::move(factory);
  slot->installations = 0;
}

int credential_store_installations_for_tests() {
  return store_slot().lock(kConfigLogTarget, "count installations")->installations;
}

// Entries are matched by target name, as in write and erase. A set failure is answered before the
// lookup, so it hides entries that do exist.
tl::expected<std::string, CredentialError> InMemoryCredentialStore::read(const CredentialEntry& entry) {
  auto state = state_.lock(kConfigLogTarget, "memory read");
  if (state->failure) return tl::unexpected(CredentialError::failure(*state->failure));
  for (const auto& [name, secret] : state->entries) {
    if (name == entry.target_name()) return secret;
  }
  return tl::unexpected(CredentialError::missing());
}

tl::expected<void, CredentialError> InMemoryCredentialStore::write(const CredentialEntry& entry,
                                                                   std::string_view secret) {
  auto state = state_.lock(kConfigLogTarget, "memory write");
  if (state->failure) return tl::unexpected(CredentialError::failure(*state->failure));
  // Replacing in place keeps at most one entry per target name, which lets read and erase stop at
  // the first match.
  for (auto& [name, stored] : state->entries) {
    if (name == entry.target_name()) {
      stored = std::string(secret);
      return {};
    }
  }
  state->entries.emplace_back(entry.target_name(), std::string(secret));
  return {};
}

tl::expected<void, CredentialError> InMemoryCredentialStore::erase(const CredentialEntry& entry) {
  auto state = state_.lock(kConfigLogTarget, "memory erase");
  if (state->failure) return tl::unexpected(CredentialError::failure(*state->failure));
  auto& entries = state->entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == entry.target_name(); });
  // Reported as missing rather than as a failure, which is the case erase_entry accepts as
  // success.
  if (it == entries.end()) return tl::unexpected(CredentialError::missing());
  entries.erase(it);
  return {};
}

// An empty optional ends the simulated failure; the stored entries are kept throughout.
void InMemoryCredentialStore::fail_with(std::optional<std::string> text) {
  state_.lock(kConfigLogTarget, "memory fail")->failure = std::move(text);
}

// Ignores a failure set by fail_with, so a test can check what is stored while the store's
// operations are failing. The service is fixed to the one the program uses.
std::optional<std::string> InMemoryCredentialStore::peek(std::string_view user) const {
  auto state = state_.lock(kConfigLogTarget, "memory peek");
  std::string name = CredentialEntry{std::string(kCredentialService), std::string(user)}.target_name();
  for (const auto& [stored_name, secret] : state->entries) {
    if (stored_name == name) return secret;
  }
  return std::nullopt;
}
#endif

std::string_view provider_user_name(Provider provider) { return provider_info(provider).credential_user; }

// Cannot fail here; the expected type lets the result go straight into the entry helpers, which
// take one.
tl::expected<CredentialEntry, std::string> account_token_entry() {
  return CredentialEntry{std::string(kCredentialService), std::string(kAccountTokenUser)};
}

tl::expected<CredentialEntry, std::string> provider_key_entry(Provider provider) {
  return CredentialEntry{std::string(kCredentialService), std::string(provider_user_name(provider))};
}

tl::expected<std::optional<std::string>, std::string> read_account_token() { return read_entry(account_token_entry()); }

tl::expected<std::optional<std::string>, std::string> read_provider_key(Provider provider) {
  return read_entry(provider_key_entry(provider));
}

tl::expected<Provider, std::string> parse_provider(std::string_view text) {
  if (auto provider = from_wire_name<Provider>(text)) return *provider;
  return tl::unexpected(fmt::format("Unknown provider: {}", text));
}

// A failing store is an error, not "false". A stored value of white space alone counts as no key.
tl::expected<bool, std::string> provider_key_present(std::string_view provider_text) {
  auto provider = parse_provider(provider_text);
  if (!provider) return tl::unexpected(provider.error());
  auto key = read_provider_key(*provider);
  if (!key) return tl::unexpected(key.error());
  return key->has_value() && !unicode::trim(**key).empty();
}

tl::expected<Json, std::string> provider_key_set_command(std::string_view window, std::string_view provider_text,
                                                         std::string_view key) {
  if (auto allowed = dashboard_only(window, "provider_key_set"); !allowed) return tl::unexpected(allowed.error());
  auto provider = parse_provider(provider_text);  // before the key is looked at
  if (!provider) return tl::unexpected(provider.error());
  // Surrounding white space is dropped before the checks, so the size limit applies to the trimmed
  // key, which is also what gets stored.
  auto trimmed = unicode::trim(key);
  // A control character would end up inside an HTTP header.
  if (trimmed.empty() || trimmed.size() > kMaxSecretBytes || has_control_character(trimmed)) {
    return tl::unexpected(std::string("Invalid API key."));
  }
  return write_entry(provider_key_entry(*provider), trimmed);
}

tl::expected<Json, std::string> provider_key_has_command(std::string_view window, std::string_view provider) {
  if (auto allowed = dashboard_only(window, "provider_key_has"); !allowed) return tl::unexpected(allowed.error());
  auto present = provider_key_present(provider);
  if (!present) return tl::unexpected(present.error());
  return Json(*present);
}

// The provider is parsed before anything is erased, so an unknown name never reaches the store.
tl::expected<Json, std::string> provider_key_clear_command(std::string_view window, std::string_view provider_text) {
  if (auto allowed = dashboard_only(window, "provider_key_clear"); !allowed) return tl::unexpected(allowed.error());
  auto provider = parse_provider(provider_text);
  if (!provider) return tl::unexpected(provider.error());
  return erase_entry(provider_key_entry(*provider));
}

tl::expected<Json, std::string> auth_set_token_command(std::string_view window, std::string_view token) {
  if (auto allowed = dashboard_only(window, "auth_set_token"); !allowed) return tl::unexpected(allowed.error());
  // Trimming serves only to refuse a blank token. Size and control characters are checked on the
  // full text, since that is what is stored: a token ending in a line break is refused, not
  // shortened.
  if (unicode::trim(token).empty() || token.size() > kMaxSecretBytes || has_control_character(token)) {
    return tl::unexpected(std::string("Invalid auth token."));
  }
  return write_entry(account_token_entry(), token);  // stored exactly as received
}

tl::expected<Json, std::string> auth_get_token_command(std::string_view window) {
  if (auto allowed = dashboard_only(window, "auth_get_token"); !allowed) return tl::unexpected(allowed.error());
  auto token = read_account_token();
  if (!token) return tl::unexpected(token.error());
  // No stored token is answered as JSON null, so the page can tell a signed-out state from a store
  // error.
  if (!*token) return Json(nullptr);
  return Json(**token);
}

tl::expected<Json, std::string> auth_clear_token_command(std::string_view window) {
  if (auto allowed = dashboard_only(window, "auth_clear_token"); !allowed) return tl::unexpected(allowed.error());
  return erase_entry(account_token_entry());
}

}  // namespace duz::settings
