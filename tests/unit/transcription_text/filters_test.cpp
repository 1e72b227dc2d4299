/*
 * Checks the text filters applied to transcripts: removal of non-speech tags and stock phrases,
 * the comparison form used for echoes, and the recognition of a style prompt that comes back as
 * speech. Most tests run tables of input and expected output, while others walk the filter's own
 * tables or cut a prompt at every length. The echo tests build on normalize_for_echo, because the
 * length rule counts bytes of that form and not of the raw text.
 */
#include "transcription/filters.hpp"

#include <gtest/gtest.h>

#include <string>

#include "transcription/prompts.hpp"
#include "util/unicode.hpp"

namespace duz::transcription {
namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  std::string expected;
};

TEST(FilterHallucinations, RemovesTagsStockPhrasesAndEmptyText) {
  // Only the tag itself is cut out, so "Bom [risos] dia" keeps the spaces from both sides. A stock
  // phrase counts only when it is all that remains after tags and outer punctuation, which is why
  // "Thanks for watching, everyone!" stays.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"[MUSIC]", ""},
      {"( Música )", ""},
      {"[MÚSICA]", ""},
      {"[Música] Bom dia", "Bom dia"},
      {"Bom [risos] dia", "Bom  dia"},
      {"(música) [ruído] (Silêncio) [INAUDÍVEL]", ""},
      {"[BLANK_AUDIO]", ""},
      {"[blank audio]", ""},
      {"[BLAN\u212A AUDIO]", ""},  // KELVIN SIGN lower-cases to "k": characters, not bytes, bound a tag
      {"[    music    ]", ""},
      {"{music}", "{music}"},
      {"<music>", "<music>"},
      {"(music]", "(music]"},
      {"[music", "[music"},
      {"Ok ()", "Ok ()"},
      {"()", ""},
      {"(applause", "(applause"},
      {"(a (music) b)", "(a  b)"},
      {"[mu[music]sic]", "[music]"},  // one pass only
      {"[a] (music)", "[a]"},
      {"(laughing)", "(laughing)"},
      {"Thanks for watching!", ""},
      {"...Obrigado por assistir...", ""},
      {"Obrigado por assistir e até a próxima!", ""},
      {"Inscreva-se no canal!", ""},
      {"Legendas pela comunidade Amara.org", ""},
      {"Subtitles by the Amara.org community.", ""},
      {"www.mooji.org", ""},
      {"[Música] Thank you for watching. ", ""},
      {"Thanks for watching, everyone!", "Thanks for watching, everyone!"},
      {"thanks  for watching", "thanks  for watching"},
      {"!!! ...", ""},
      {"…", ""},
      {"42", "42"},
      {"\u200Bhello", "hello"},
      {"\uFEFFhello\u00A0", "hello"},
      {"co\u200Bmo", "co mo"},
      {"linha um\r\nlinha dois", "linha um  linha dois"},
      {"  Bom dia, tudo bem?  ", "Bom dia, tudo bem?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_hallucinations(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(FilterHallucinations, EveryInvisibleCharacterBecomesOneSpace) {
  const unicode::CodePoint invisible[] = {
      0x0000, 0x0009, 0x000A, 0x000D, 0x001F, 0x007F, 0x0085, 0x009F, 0x00A0, 0x061C, 0x180E,
      0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2028, 0x2029, 0x202A, 0x202E, 0x202F, 0x2060,
      0x2064, 0x2066, 0x2069, 0xFE00, 0xFE0F, 0xFEFF, 0xFFF9, 0xFFFB, 0xE0000, 0xE007F, 0xE0100, 0xE01EF,
  };
  for (auto cp : invisible) {
    std::string text = "a";
    unicode::append_utf8(text, cp);
    // Letters on both sides keep the trimming of the ends from hiding the replacement. One
    // character gives one space whatever its length: U+E0000 takes four bytes in UTF-8.
    text += "b";
    EXPECT_EQ(filter_hallucinations(text), "a b") << std::hex << "U+" << static_cast<unsigned>(cp);
  }
  // Neighbours of the table, and white space outside it, are kept as they are.
  const unicode::CodePoint visible[] = {0x00A1, 0x061B, 0x180D, 0x2010, 0x2030, 0x1680, 0x3000, 0x2065,
                                        0xFE10, 0xFFFC, 0xE0080, 0xE01F0};
  for (auto cp : visible) {
    std::string text = "a";
    unicode::append_utf8(text, cp);
    text += "b";
    EXPECT_EQ(filter_hallucinations(text), text) << std::hex << "U+" << static_cast<unsigned>(cp);
  }
  // Both characters become spaces, which are then trimmed as the ends of the text.
  EXPECT_EQ(filter_hallucinations("\r\n"s), "");
}

TEST(FilterHallucinations, TablesHaveTheirStatedSizes) {
  // Sizes are in bytes: the 25 of the prefix leave 9 here, and in the next phrase 17 at the start
  // and 10 at the end leave 9 of 36.
  EXPECT_EQ(kStockPhrases[7].size(), 34u);
  EXPECT_TRUE(kStockPhrases[7].starts_with("legendas pela comunidade "));
  EXPECT_EQ(kStockPhrases[8].size(), 36u);
  EXPECT_TRUE(kStockPhrases[8].starts_with("subtitles by the "));
  EXPECT_TRUE(kStockPhrases[8].ends_with(" community"));
  EXPECT_EQ(kStockPhrases[9].size(), 13u);
  std::size_t longest = 0;
  for (auto tag : kNonSpeechTags) longest = std::max(longest, unicode::char_count(tag));
  // Counted in characters, since accented letters take more than one byte. A longer tag added to
  // the table needs this constant raised with it.
  EXPECT_EQ(longest, kLongestTagChars);
  // Text is matched without regard to case, so a phrase stored with a capital letter could not be
  // found.
  for (auto phrase : kStockPhrases) EXPECT_EQ(unicode::to_lower(phrase), phrase);
}

// Punctuation disappears without leaving a gap, so "a,b" joins to "ab"; only white space separates
// words, and a run of it becomes one space.
TEST(NormalizeForEcho, KeepsLowerCasedLettersAndDigitsInSingleSpacedWords) {
  const Case cases[] = {
      {"  Olá,   MUNDO! ", "olá mundo"},
      {"a,b", "ab"},
      {"a , b", "a b"},
      {"x\u2014y 1\u00BD", "xy 1\u00BD"},
      {"!!! ...", ""},
      {"", ""},
      {"\u0130stanbul", "i\u0307stanbul"},   // one character may lower-case to two
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},  // one by one: no final sigma
      {"tab\there\u3000too\n", "tab here too"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_for_echo(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(IsPromptEcho, RecognisesThePromptAndLongEnoughPiecesOfIt) {
  const std::string prompt(*style_prompt_for_language("pt"));
  EXPECT_TRUE(is_prompt_echo(prompt, "pt"));
  // The language code is trimmed, lower-cased and reduced to its part before the region: " PT-BR "
  // is handled as "pt".
  EXPECT_TRUE(is_prompt_echo(unicode::to_upper(prompt), " PT-BR "));
  EXPECT_TRUE(is_prompt_echo("Então... " + prompt + " E mais isso.", "pt"));
  EXPECT_FALSE(is_prompt_echo(prompt, "ja"));
  EXPECT_FALSE(is_prompt_echo(prompt, ""));
  EXPECT_FALSE(is_prompt_echo(prompt, "en"));
  EXPECT_FALSE(is_prompt_echo("commit", "pt"));
  EXPECT_FALSE(is_prompt_echo("", "pt"));
  // Nothing is left of "?!" in the comparison form, and an empty text is not an echo even though
  // every prompt contains it.
  EXPECT_FALSE(is_prompt_echo("?!", "pt"));
  EXPECT_FALSE(is_prompt_echo("Olá, tudo bem? Então, vamos almoçar.", "pt"));
}

TEST(IsPromptEcho, PieceOfThePromptCountsFromSixtyPercentOfItsBytes) {
  for (std::string_view language : {"pt", "en", "fr"}) {
    const std::string p = normalize_for_echo(*style_prompt_for_language(language));
    // Every prefix and every suffix that is its own comparison form.
    for (std::size_t n = 1; n < p.size(); ++n) {
      for (const std::string& piece : {p.substr(0, n), p.substr(p.size() - n)}) {
        // Skips pieces cut inside a character or with a space at an end. Normalizing would change
        // their length, and `n` would no longer be the size that is compared.
        if (!unicode::is_valid_utf8(piece) || normalize_for_echo(piece) != piece) continue;
        // Whole numbers avoid rounding at the boundary. For a form of 200 bytes, 120 count as an
        // echo (12,000 >= 12,000) and 119 do not (11,900).
        EXPECT_EQ(is_prompt_echo(piece, language), 100 * n >= 60 * p.size()) << language << ": " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace duz::transcription
