#include "transcription/redact.hpp"

#include <gtest/gtest.h>

namespace duz::transcription {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(RedactSecrets, HidesCredentialsByContextAndShape) {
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
  EXPECT_EQ(redact_secrets("key=\xFF v"), "key=\xEF\xBF\xBD [REDACTED]");
  EXPECT_EQ(redact_secrets("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(RedactSecrets, ReplacementIsTenBytes) { EXPECT_EQ(kRedacted.size(), 10u); }

}  // namespace
}  // namespace duz::transcription
