#pragma once
// Stand-in for the redaction of error texts (replaced by the real module at merge).
#include <string>
#include <string_view>

namespace duz::transcription {

// Replaces anything that looks like a credential by "[REDACTED]".
std::string redact_secrets(std::string_view text);

}  // namespace duz::transcription
