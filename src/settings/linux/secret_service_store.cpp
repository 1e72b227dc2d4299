/*
 * Reads, writes and deletes secrets through libsecret's blocking calls, each of which names an
 * item by one schema and the entry's service and user. The class holds no state, so its instances
 * are interchangeable. Every method separates three outcomes: success, a reported GError turned
 * into text by failure_of, and, for read and erase, no error but no match either, which becomes
 * the missing error.
 */
#include "settings/linux/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace duz::settings {
namespace linux_store {

namespace {

// Built once on first use and kept for the life of the process, so the returned pointer stays
// valid.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = DUZ_IDENTIFIER ".Credential";
    // Without the flag that ignores names, libsecret matches the schema name too, so items stored
    // under another name would no longer be found.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name ends the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The store's description of a failure: an unreachable service (no session bus, no secrets
// daemon) is told apart from a failure of the service itself.
CredentialError failure_of(GError* error) {
  // Takes ownership of the error: message and domain are read before it is freed. A null error is
  // accepted and gives "Platform failure: unknown error".
  std::string message = error && error->message ? error->message : "unknown error";
  bool unreachable = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
  if (error) g_error_free(error);
  if (unreachable) return CredentialError::failure(fmt::format("Couldn't access platform storage: {}", message));
  return CredentialError::failure(fmt::format("Platform failure: {}", message));
}

class SecretServiceStore final : public CredentialBackend {
 public:
  tl::expected<std::string, CredentialError> read(const CredentialEntry& entry) override {
    GError* error = nullptr;
    // The attribute pairs are variadic and must end with a null pointer; their names must be those
    // in the schema.
    gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", entry.service.c_str(),
                                                "user", entry.user.c_str(), nullptr);
    if (error) return tl::unexpected(failure_of(error));
    if (!secret) return tl::unexpected(CredentialError::missing());
    std::string value(secret);
    // libsecret allocated this buffer, so its own free function must release it; the returned
    // string is a separate copy.
    secret_password_free(secret);
    return value;
  }

  tl::expected<void, CredentialError> write(const CredentialEntry& entry, std::string_view secret) override {
    GError* error = nullptr;
    // A string view need not end in a NUL, which the C call requires.
    std::string value(secret);
    std::string label = entry.target_name();
    // An item with the same attributes is replaced, so writing again updates the secret. The label
    // is only for display and plays no part in lookups.
    gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "service", entry.service.c_str(),
                                                 "user", entry.user.c_str(), nullptr);
    // The copy held the secret: wipe it before the memory goes back.
    std::fill(value.begin(), value.end(), '\0');
    // A false result without an error still counts as a failure, with the unknown error text.
    if (error || !stored) return tl::unexpected(failure_of(error));
    return {};
  }

  tl::expected<void, CredentialError> erase(const CredentialEntry& entry) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error, "service",
                                                  entry.service.c_str(), "user", entry.user.c_str(), nullptr);
    if (error) return tl::unexpected(failure_of(error));
    // False without an error means that no item matched.
    if (!removed) return tl::unexpected(CredentialError::missing());
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace linux_store

std::shared_ptr<CredentialBackend> make_platform_credential_store() { return linux_store::make_secret_service_store(); }

}  // namespace duz::settings
