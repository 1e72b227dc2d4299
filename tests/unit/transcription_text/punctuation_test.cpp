/*
 * Exercises the choice of a final mark for dictated text, the word reader and the sizes of the
 * opener tables. An ending other than a single full stop is left alone; otherwise the words of the
 * last sentence, and an optional hint, decide between a question mark, a colon and a full stop.
 */
#include "transcription/punctuation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duz::transcription {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(FixTerminalPunctuation, SettlesTheEnding) {
  // The order of the rules depends on a final full stop: "Qual é o seguinte." becomes a question,
  // but without the stop it gets a colon. An opener such as "quando" is weaker than "qual": it
  // changes nothing once a stop is there, gives way to a comma, and counts in a sentence of twelve
  // words but not of thirteen. Trailing spaces go only when the ending changes, so "Bom dia.  "
  // comes back whole.
  const Case cases[] = {
      {"", ""},
      {"   ", "   "},
      {".", "."},
      {"Por que isso.", "Por que isso?"},
      {"O que é isso.", "O que é isso?"},
      {"Why.", "Why?"},
      {"What time is it.", "What time is it?"},
      {"Cadê você.", "Cadê você?"},
      {"Será que chove.  ", "Será que chove?"},
      {"Quando você chega.", "Quando você chega."},
      {"Quando você chega", "Quando você chega?"},
      {"Tem como fazer isso", "Tem como fazer isso?"},
      {"Quando chegar, me avise", "Quando chegar, me avise."},
      {"Quando a gente chegar lá eu vou ver se tem mais coisa", "Quando a gente chegar lá eu vou ver se tem mais coisa?"},
      {"Quando a gente chegar lá eu vou ver se tem mais coisa aí",
       "Quando a gente chegar lá eu vou ver se tem mais coisa aí."},
      {"Qual é a melhor opção, a ou b", "Qual é a melhor opção, a ou b?"},  // strong openers ignore commas
      {"Tudo bem. Como vai você", "Tudo bem. Como vai você?"},
      {"Como vai você… Tudo bem", "Como vai você… Tudo bem."},
      {"Faça o seguinte.", "Faça o seguinte:"},
      {"Os passos são os seguintes", "Os passos são os seguintes:"},
      {"Compre os seguintes itens.", "Compre os seguintes itens:"},
      {"O procedimento é como segue", "O procedimento é como segue:"},
      {"Veja a seguinte\u00A0 ", "Veja a seguinte:"},
      {"Seguinte", "Seguinte."},
      {"Isso é seguinte", "Isso é seguinte:"},
      {"Faça o seguinte...", "Faça o seguinte..."},
      {"Qual é o seguinte.", "Qual é o seguinte?"},
      {"Qual é o seguinte", "Qual é o seguinte:"},
      {"Isso é ótimo!", "Isso é ótimo!"},
      {"Espera...", "Espera..."},
      {"Espera…", "Espera…"},
      {"Why..", "Why.."},
      {"Tudo bem?", "Tudo bem?"},
      {"Nota:", "Nota:"},
      {"Veja;", "Veja;"},
      {"Bom dia  ", "Bom dia."},
      {"Bom dia.  ", "Bom dia.  "},
      {"Is it ok", "Is it ok?"},
      {"Do it", "Do it?"},
      {"(Quando) chega", "(Quando) chega?"},
      {"42", "42."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fix_terminal_punctuation(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(FixTerminalPunctuation, OnlyAYesHintForcesAQuestion) {
  EXPECT_EQ(fix_terminal_punctuation("Bom dia", true), "Bom dia?");
  EXPECT_EQ(fix_terminal_punctuation("Bom dia", false), "Bom dia.");
  EXPECT_EQ(fix_terminal_punctuation("Bom dia", std::nullopt), "Bom dia.");
  // A false hint does not overrule an opener; it acts like no hint.
  EXPECT_EQ(fix_terminal_punctuation("Quando você chega", false), "Quando você chega?");
  EXPECT_EQ(fix_terminal_punctuation("Faça o seguinte", true), "Faça o seguinte:");  // the colon rule comes first
  // Nor does a true hint replace a full stop that is already there.
  EXPECT_EQ(fix_terminal_punctuation("Bom dia.", true), "Bom dia.");
}

TEST(NextWordLowercase, StripsEdgesAndSkipsEmptyPieces) {
  // Each call takes one word off the front of rest. Edge punctuation goes but the apostrophe
  // inside "don't" stays, "..." yields no word, and U+0130 grows into two code points when
  // lower-cased.
  std::string_view rest = "  (Olá), don't -x- ... \u0130 \u00BD! ";
  std::vector<std::string> words;
  while (auto word = next_word_lowercase(rest)) words.push_back(*word);
  EXPECT_EQ(words, (std::vector<std::string>{"olá", "don't", "x", "i\u0307", "\u00BD"}));
  EXPECT_TRUE(rest.empty());
  // A used-up view keeps giving an empty result, which is what ends the loop above.
  EXPECT_FALSE(next_word_lowercase(rest));
}

TEST(Punctuation, TablesHaveTheirStatedSizes) {
  EXPECT_EQ(kStrongOpeners.size(), 14u);
  EXPECT_EQ(kOpenerWords.size(), 34u);
  // Pins a position as well as the size, so reordering the table fails here.
  EXPECT_EQ(kOpenerWords[12], "tem como");
}

}  // namespace
}  // namespace duz::transcription
