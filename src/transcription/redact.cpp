/*
 * Puts the marker in place of credentials in two independent ways. redact_secrets is not told the
 * secret: it walks the text token by token and judges each one by its shape, the token before it
 * and the separator between them. hide_secret is given the secret and tries a match at each
 * position, with spells() measuring how many bytes one secret character takes up in an echoed
 * form. Both build a new string and leave their input alone.
 */
#include "transcription/redact.hpp"

#include <algorithm>
#include <array>

#include "util/unicode.hpp"

namespace duz::transcription {

namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '_';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `prefix` must be given in lower case: only the text is folded, so a capital in `prefix` would
// not match.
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number of hexadecimal digits at text[at..at+count) as one value, or -1.
int hex_at(std::string_view text, std::size_t at, std::size_t count) {
  // spells() may ask for digits past the end of a cut-off escape such as "%2"; that answers -1
  // here.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// How many bytes of `text` from `at` spell the one secret character `c` in one of the echoed
// forms; 0 when none does.
std::size_t spells(std::string_view text, std::size_t at, char c) {
  const char t = text[at];
  if (ascii_lower(t) == ascii_lower(c)) return 1;
  // Widened through unsigned char: a byte of 0xFF in a signed char would become -1 and equal
  // hex_at's failure value.
  const auto byte = static_cast<int>(static_cast<unsigned char>(c));
  if (t == '%' && hex_at(text, at + 1, 2) == byte) return 3;
  if (t == '+' && c == ' ') return 1;
  if (t == '\\' && at + 1 < text.size()) {
    const char escaped = text[at + 1];
    if (escaped == c && (c == '"' || c == '\\' || c == '/')) return 2;
    if (escaped == 'u' && hex_at(text, at + 2, 4) == byte) return 6;
  }
  return 0;
}

// A bare prefix does not count; at least one more character must follow it.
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

    // In "api_key=abc" the previous token is "api_key" and the separator "=", so "abc" is hidden.
    const bool assigned = separator.find_first_of(":=") != std::string_view::npos && names_a_secret(previous);
    // What an earlier pass hid stays as it is, and stays a single pair of brackets.
    const bool already_hidden = token == kRedacted.substr(1, kRedacted.size() - 2) && !separator.empty() &&
                                separator.back() == '[' && token_end < text.size() && text[token_end] == ']';
    // Tested first, since "token=[REDACTED]" also counts as assigned and would become
    // "token=[[REDACTED]]".
    if (already_hidden) {
      out.append(token);
    } else if (after_bearer || assigned || looks_like_provider_key(token)) {
      out.append(kRedacted);
    } else {
      out.append(token);
    }
    // Lasts for one token; the exact length keeps a longer word that begins with "bearer" from
    // counting.
    after_bearer = token.size() == 6 && starts_with_ci(token, "bearer");
    previous = token;
    i = token_end;
  }
  return out;
}

std::string hide_secret(std::string_view text, std::string_view secret) {
  // With no characters to match, the loop below would append markers without moving forward.
  if (secret.empty()) return std::string(text);
  // A 40-character secret is hidden from 16 leading characters on, a 10-character one only when
  // all 10 match.
  const std::size_t enough = std::min(secret.size(), kSecretPrefixMatch);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    std::size_t matched = 0;
    while (matched < secret.size() && end < text.size()) {
      const std::size_t used = spells(text, end, secret[matched]);
      if (used == 0) break;
      end += used;
      ++matched;
    }
    if (matched >= enough) {
      out.append(kRedacted);
      at = end;
    } else {
      // Moves on by one byte, not by the failed run, so a match that begins inside that run is
      // still found.
      out.push_back(text[at]);
      ++at;
    }
  }
  return out;
}

}  // namespace duz::transcription
