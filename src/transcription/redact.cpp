#include "transcription/redact.hpp"

#include <array>

#include "util/unicode.hpp"

namespace duz::transcription {

namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '_';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && starts_with_ci(text.substr(text.size() - suffix.size()), suffix);
}

bool names_a_secret(std::string_view word) {
  constexpr std::array<std::string_view, 4> kEndings{"key", "token", "secret", "password"};
  for (auto ending : kEndings) {
    if (ends_with_ci(word, ending)) return true;
  }
  return false;
}

bool looks_like_provider_key(std::string_view token) {
  return ((starts_with_ci(token, "sk-") || starts_with_ci(token, "sk_")) && token.size() >= 4) ||
         (starts_with_ci(token, "gsk_") && token.size() >= 5);
}

}  // namespace

std::string redact_secrets(std::string_view input) {
  // Tokens are ASCII, so replacing invalid sequences first cannot change where tokens lie.
  const std::string text = unicode::sanitize_utf8(input);
  std::string out;
  out.reserve(text.size());

  std::string_view previous;
  bool after_bearer = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t token_start = i;
    while (token_start < text.size() && !is_token_char(text[token_start])) ++token_start;
    const std::string_view separator(text.data() + i, token_start - i);
    out.append(separator);
    if (token_start == text.size()) break;

    std::size_t token_end = token_start;
    while (token_end < text.size() && is_token_char(text[token_end])) ++token_end;
    const std::string_view token(text.data() + token_start, token_end - token_start);

    const bool assigned = separator.find_first_of(":=") != std::string_view::npos && names_a_secret(previous);
    if (after_bearer || assigned || looks_like_provider_key(token)) {
      out.append(kRedacted);
    } else {
      out.append(token);
    }
    after_bearer = token.size() == 6 && starts_with_ci(token, "bearer");
    previous = token;
    i = token_end;
  }
  return out;
}

}  // namespace duz::transcription
