/*
 * Covers two ways of hiding secrets in text. redact_secrets knows no key and judges each token by
 * what stands before it or by its own prefix, while hide_secret is given the key and looks for the
 * forms in which it may be echoed. The last test runs one after the other, since the second pass
 * must leave the first one's marker intact.
 */
#include "transcription/redact.hpp"

#include <gtest/gtest.h>

namespace duz::transcription {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(RedactSecrets, HidesCredentialsByContextAndShape) {
  // A trigger word needs ":" or "=" before the next token, so "token: word" is hidden and "token
  // word" is not, while Bearer works with a bare space. Only the one token that follows is hidden:
  // "key: one two" keeps "two". A provider prefix counts only at the start of a token, so "task-1"
  // stays, and it needs at least one more character.
  const Case cases[] = {
      {"api_key=abc", "api_key=[REDACTED]"},
      {"Authorization: Bearer xyz", "Authorization: Bearer [REDACTED]"},
      {"Bearer\t\"xyz\"", "Bearer\t\"[REDACTED]\""},  // any separator after Bearer
      {"BEARER xyz and more", "BEARER [REDACTED] and more"},
      {"the header said Bearer", "the header said Bearer"},
      {"bearers xyz", "bearers xyz"},
      {"Bearer Bearer xyz", "Bearer [REDACTED] [REDACTED]"},  // a hidden Bearer still arms the next
      {"sk-", "sk-"},
      {"gsk_", "gsk_"},
      {"SK-a", "[REDACTED]"},
      {"Sk_a", "[REDACTED]"},
      {"gsk_x", "[REDACTED]"},
      {"GSK_x", "[REDACTED]"},
      {"sk", "sk"},
      {"task-1 risk_2", "task-1 risk_2"},
      {"key sk-proj-abc123.def", "key [REDACTED].def"},
      {"token word", "token word"},
      {"token: word", "token: [REDACTED]"},
      {"key: one two", "key: [REDACTED] two"},
      {"x-api-key = v", "x-api-key = [REDACTED]"},
      {"API_KEY:v", "API_KEY:[REDACTED]"},
      {"access_token=v; client_secret=w", "access_token=[REDACTED]; client_secret=[REDACTED]"},
      {"Password: ***", "Password: [REDACTED]"},
      {"monkey=banana", "monkey=[REDACTED]"},  // any word merely ending in a trigger counts
      {"token=key=v", "token=[REDACTED]=[REDACTED]"},  // a hidden token is still the previous one
      {"key - value", "key - value"},
      {"chave: segredo", "chave: segredo"},
      {"kéy: x", "kéy: x"},                    // the accented letter cuts "kéy" into "k" and "y"
      {"passwordé: x", "passwordé: [REDACTED]"},  // "é" is part of the separator
      {"", ""},
      {":= ,! \"…\"", ":= ,! \"…\""},
      {"Olá, mundo", "Olá, mundo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(RedactSecrets, ReplacesInvalidUtf8InSeparators) {
  // The bad byte becomes U+FFFD and stays part of the separator, so the "=" before it still marks
  // "v" as a secret.
  EXPECT_EQ(redact_secrets("key=\xFF v"), "key=\xEF\xBF\xBD [REDACTED]");
  EXPECT_EQ(redact_secrets("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(RedactSecrets, ReplacementIsTenBytes) { EXPECT_EQ(kRedacted.size(), 10u); }

TEST(HideSecret, EveryEchoedFormOfTheKeyIsHidden) {
  const std::string key = "sk+A/b=c&d0123456789efghij";  // 26 characters with URL-special ones
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Holds std::string rather than views because several rows are built by concatenation, and views
  // of those temporaries would dangle.
  struct Case {
    std::string key;
    std::string text;
    std::string expected;
  };
  // Besides whole matches, a leading part of a long key is enough: 16 characters of hex64 are
  // hidden, 15 are not. A tail of the key is not matched, and "short-key" is hidden only in full.
  // A space in the key is found both as "+" and as "%20". An empty key leaves the text unchanged.
  const Case cases[] = {
      {key, "got " + key + " here", "got [REDACTED] here"},
      {key, "got sk%2BA%2Fb%3Dc%26d0123456789efghij here", "got [REDACTED] here"},  // URL-encoded
      {key, "got sk%2ba%2fB%3dC%26D0123456789EFGHIJ here", "got [REDACTED] here"},  // lower-case hex, folded
      {key, R"({"key":"sk+A\/b=c\u0026d0123456789efghij"})", R"({"key":"[REDACTED]"})"},  // JSON-escaped
      {key, "KEY " + std::string("SK+A/B=C&D0123456789EFGHIJ"), "KEY [REDACTED]"},  // case-folded
      {hex64, "id " + std::string("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"),
       "id [REDACTED]"},
      {hex64, "cut " + hex64.substr(0, 60) + "...", "cut [REDACTED]..."},  // a 60-character prefix
      {hex64, "cut " + hex64.substr(0, 16) + "|", "cut [REDACTED]|"},      // 16 leading characters
      {hex64, "cut " + hex64.substr(0, 15) + "|", "cut " + hex64.substr(0, 15) + "|"},  // 15 stay
      {key, "tail " + key.substr(4), "tail " + key.substr(4)},  // not the leading run
      {"short-key", "a short-ke b", "a short-ke b"},  // a shorter key must be repeated whole
      {"short-key", "a SHORT-KEY b short-keyshort-key", "a [REDACTED] b [REDACTED][REDACTED]"},
      {"with space", "q=with+space&x=with%20space", "q=[REDACTED]&x=[REDACTED]"},
      {"", "nothing to hide", "nothing to hide"},
  };
  // The text comes first in the call but second in the table; both are strings, so a swap would
  // still compile.
  for (const auto& c : cases) EXPECT_EQ(hide_secret(c.text, c.key), c.expected) << c.text;
}

TEST(RedactSecrets, AnAlreadyHiddenWordKeepsOnePairOfBrackets) {
  EXPECT_EQ(redact_secrets("Authorization: Bearer [REDACTED]"), "Authorization: Bearer [REDACTED]");
  EXPECT_EQ(redact_secrets("api_key=[REDACTED] next"), "api_key=[REDACTED] next");
  // The first call leaves "Bearer [REDACTED]". Treating the word inside the brackets as a fresh
  // token would give "[[REDACTED]]".
  EXPECT_EQ(redact_secrets(hide_secret("Bearer plainvalue0123456789", "plainvalue0123456789")),
            "Bearer [REDACTED]");
  EXPECT_EQ(redact_secrets("Bearer REDACTED"), "Bearer [REDACTED]");  // no brackets: an ordinary word
}

}  // namespace
}  // namespace duz::transcription
