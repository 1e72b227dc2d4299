/*
 * Checks the Unicode helpers on UTF-8 text: trimming and splitting at white space, character
 * classes, full case mapping, and validation with repair. Many inputs are written as byte escapes
 * to keep invisible and malformed sequences readable.
 */
#include "util/unicode.hpp"

#include <gtest/gtest.h>

namespace u = duz::unicode;

TEST(Unicode, TrimOnWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\xC2\xA0" "a" "\xC2\xA0", "a"},            // NBSP is White_Space
      {"\xE3\x80\x80" "a" "\xE3\x80\x80", "a"},    // U+3000 ideographic space
      {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},  // U+200B is not
      {"\t\n\r\v\f a", "a"},
      {"\xE2\x80\xA8" "a" "\xC2\x85", "a"},         // U+2028 and NEL
      {"", ""},
      {"   ", ""},
      {"\xff a \xff", "\xff a \xff"},               // invalid bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(u::trim(c.in), c.out) << c.in;
}

TEST(Unicode, SplitOnWhiteSpace) {
  // The literal is broken before "dois" because a hex escape swallows every hex digit that
  // follows, and d is one.
  auto words = u::split_white_space("  um\xC2\xA0" "dois\xE3\x80\x80tr\xC3\xAAs\xE2\x80\x8Bquatro ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "um");
  EXPECT_EQ(words[1], "dois");
  EXPECT_EQ(words[2], "tr\xC3\xAAs\xE2\x80\x8Bquatro");
  EXPECT_EQ(u::word_count(""), 0u);
}

TEST(Unicode, LettersAndNumbers) {
  EXPECT_TRUE(u::is_alphanumeric(U'é'));
  EXPECT_TRUE(u::is_alphanumeric(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(u::is_numeric(U'½'));
  EXPECT_TRUE(u::is_alphabetic(U'中'));
  EXPECT_FALSE(u::is_alphanumeric(U'-'));
  EXPECT_FALSE(u::is_alphanumeric(U'\u200B'));
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(u::to_lower("ÉCOLE!"), "école!");
  EXPECT_EQ(u::to_lower("\xC4\xB0"), "i\xCC\x87");  // İ → i + combining dot
  EXPECT_EQ(u::to_upper("stra\xC3\x9F" "e"), "STRASSE");
  // Capital sigma depends on its place: ς at the end of a word, σ elsewhere.
  EXPECT_EQ(u::to_lower("ΟΔΟΣ"), "οδος");
  // A byte that cannot be decoded becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(u::to_lower(std::string(1, '\xff')), "\xEF\xBF\xBD");
}

TEST(Unicode, Utf8Validation) {
  EXPECT_TRUE(u::is_valid_utf8("aé中😀"));
  EXPECT_FALSE(u::is_valid_utf8("\xC3"));
  EXPECT_FALSE(u::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  // Only the incomplete lead byte is replaced; the b after it is kept.
  EXPECT_EQ(u::sanitize_utf8("a\xC3" "b"), "a\xEF\xBF\xBD" "b");
  // Counts code points, not bytes: 1 + 2 + 4 = 7 bytes make 3.
  EXPECT_EQ(u::char_count("aé😀"), 3u);
}
