// Stand-in for the redaction of error texts (replaced by the real module at merge): hides the
// tokens that start like a provider key and the word after "Bearer".
#include "transcription/redact.hpp"

#include <cctype>

namespace duz::transcription {

namespace {
bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '*' || c == '-' || c == '_';
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  bool bearer = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && token_char(text[end])) ++end;
    auto token = text.substr(i, end - i);
    auto low = lower(token);
    bool hide = bearer || (low.rfind("sk-", 0) == 0 && low.size() >= 4) || (low.rfind("sk_", 0) == 0 && low.size() >= 4) ||
                (low.rfind("gsk_", 0) == 0 && low.size() >= 5);
    out += hide ? std::string("[REDACTED]") : std::string(token);
    bearer = low == "bearer";
    i = end;
  }
  return out;
}

}  // namespace duz::transcription
