#include "core/session/stitching.hpp"

#include <gtest/gtest.h>

#include <string>

namespace duz::core::session {
namespace {

struct Case {
  std::string previous;
  std::string next;
  std::string expected;
};

TEST(StitchTranscripts, DropsTheRepeatedRunAtTheSeam) {
  const Case cases[] = {
      {"", "  hello world ", "hello world"},
      {" \n\t", "x", "x"},
      {"one two", " ", "one two"},
      {"one  two", "", "one  two"},
      {"Hello world.", "World, how are you", "Hello world. how are you"},
      {"a b c", "b c", "a b c"},
      {"a  b c", "B, c!", "a  b c"},  // nothing new: previous comes back with its own spacing
      {"a b c", "c d", "a b c d"},
      {"a b c", "  c   d  ", "a b c d"},
      {"x  y", "z", "x y z"},
      {"x\ty\r\nw", "z", "x y w z"},
      {"wait —", "... then", "wait — then"},
      {"a a a", "a a b", "a a a b"},  // the longest matching run wins
      {"ÉCOLE!", "école x", "ÉCOLE! x"},
      {"\u0130", "i x", "\u0130 i x"},
      {"42,", "42 x", "42, x"},
      {"4-2", "42 y", "4-2 y"},
      {"ΟΔΟΣ", "οδοσ z", "ΟΔΟΣ z"},  // keys lower-case one character at a time: no final sigma
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stitch_transcripts(c.previous, c.next), c.expected) << "«" << c.previous << "» + «" << c.next << "»";
  }
}

TEST(StitchTranscripts, ComparesAtMostTwelveWordsEachSide) {
  const std::string twelve = "a b c d e f g h i j k l";
  EXPECT_EQ(stitch_transcripts("start " + twelve, twelve + " end"), "start " + twelve + " end");
  // Thirteen repeated words: no seam of twelve or fewer matches, so everything is kept.
  const std::string thirteen = twelve + " m";
  EXPECT_EQ(stitch_transcripts(thirteen, thirteen + " end"), thirteen + " " + thirteen + " end");
  // Only the first twelve words of next take part even when next is all repeat.
  EXPECT_EQ(stitch_transcripts(thirteen, thirteen), thirteen + " " + thirteen);
}

TEST(WordMatchKey, KeepsLowerCasedLettersAndDigits) {
  const struct {
    std::string_view word;
    std::string_view key;
  } cases[] = {
      {"ÉCOLE!", "école"}, {"\u0130", "i\u0307"},  {"4-2", "42"},  {"—", ""},
      {"Straße", "straße"}, {"\u01C5", "\u01C6"}, {"don't", "dont"}, {"٤٢", "٤٢"},
      {"ΟΔΟΣ", "οδοσ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_match_key(c.word), c.key) << c.word;
  }
  EXPECT_NE(word_match_key("\u0130"), word_match_key("i"));
}

}  // namespace
}  // namespace duz::core::session
