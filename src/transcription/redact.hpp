#pragma once
// Hides credential-looking words in error texts that are built from material the program does
// not control (an HTTP client's failure text, a provider's error body).
#include <string>
#include <string_view>

namespace duz::transcription {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Replaces by "[REDACTED]" every token (a run of ASCII letters, digits, '*', '-', '_') that
// follows "Bearer", that follows a word ending in "key", "token", "secret" or "password" across
// a separator holding ':' or '=', or that looks like a provider key ("sk-", "sk_", "gsk_" and
// more). Everything else is copied byte for byte; invalid UTF-8 becomes U+FFFD so the result
// is always valid UTF-8.
std::string redact_secrets(std::string_view text);

}  // namespace duz::transcription
