/*
 * Checks how a language code is turned into a style passage: which spellings of a code are
 * accepted, and what text comes back. One test compares variants with the result for "pt", the
 * other runs a table of codes against byte length and opening words.
 */
#include "transcription/prompts.hpp"

#include <gtest/gtest.h>

namespace duz::transcription {
namespace {

TEST(StylePrompt, MatchesTrimmedCodesWithoutAsciiCase) {
  const auto portuguese = style_prompt_for_language("pt");
  ASSERT_TRUE(portuguese);
  EXPECT_TRUE(portuguese->starts_with("Olá, tudo bem?"));
  // U+00A0 and U+3000 are trimmed as well, so trimming covers more than ASCII spaces.
  for (std::string_view code : {" PT-BR ", "Pt", "pt-br", "\u00A0pt\u3000"}) {
    EXPECT_EQ(style_prompt_for_language(code), portuguese) << code;
  }
  // Near misses find nothing: "pt_BR" has the wrong separator, and a combining mark after "pt" is
  // not trimmed away.
  for (std::string_view code : {"pt_BR", "pt-PT", "en-US", "english", "", "   ", "ja", "p t", "pt\u0307"}) {
    EXPECT_FALSE(style_prompt_for_language(code)) << code;
  }
}

TEST(StylePrompt, PassagesHaveTheirExactLengths) {
  const struct {
    std::string_view code;
    std::string_view start;
    // Counted in UTF-8 bytes, so "á" adds two.
    std::size_t bytes;
  } cases[] = {
      {"pt", "Olá, tudo bem?", 250}, {"EN", "Hello, how are you?", 257}, {"es", "Hola, ¿qué tal?", 131},
      {"fr", "Bonjour, comment ça va ?", 136}, {"de", "Hallo, wie geht es dir?", 143},
      {"it", "Ciao, come stai?", 117},
  };
  for (const auto& c : cases) {
    const auto passage = style_prompt_for_language(c.code);
    ASSERT_TRUE(passage) << c.code;
    EXPECT_EQ(passage->size(), c.bytes) << c.code;
    EXPECT_TRUE(passage->starts_with(c.start)) << c.code;
  }
  EXPECT_TRUE(style_prompt_for_language("en")->ends_with("in the repository before the deploy."));
  EXPECT_TRUE(style_prompt_for_language("pt")->ends_with("no repositório antes do deploy."));
}

}  // namespace
}  // namespace duz::transcription
