#pragma once
// Hides credential-looking words in error texts that are built from material the program does
// not control (an HTTP client's failure text, a provider's error body).
#include <cstddef>
#include <string>
#include <string_view>

namespace duz::transcription {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Replaces by "[REDACTED]" every token (a run of ASCII letters, digits, '*', '-', '_') that
// follows "Bearer", that follows a word ending in "key", "token", "secret" or "password" across
// a separator holding ':' or '=', or that looks like a provider key ("sk-", "sk_", "gsk_" and
// more). Everything else is copied byte for byte; invalid UTF-8 becomes U+FFFD so the result
// is always valid UTF-8.
// A "[REDACTED]" already in the text stays as it is.
std::string redact_secrets(std::string_view text);

// Replaces by "[REDACTED]" every place where `secret` is repeated, in the forms a peer echoes
// it in: verbatim, URL-encoded ("%2B", "+" for a space), JSON-escaped ("\/", "\u002b"), in
// another ASCII case, or cut short to a run of at least kSecretPrefixMatch of its leading
// characters (a shorter secret must be repeated whole). Occurrences are taken left to right
// and never overlap; all other bytes are copied unchanged.
inline constexpr std::size_t kSecretPrefixMatch = 16;
std::string hide_secret(std::string_view text, std::string_view secret);

}  // namespace duz::transcription
