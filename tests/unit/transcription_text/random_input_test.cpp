// Every text function on random text: valid UTF-8 from pools of awkward characters and words of
// the functions' own tables, mixed with malformed byte sequences. Nothing may crash, every
// result must be valid UTF-8, and each function keeps the shape its callers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/session/stitching.hpp"
#include "transcription/filters.hpp"
#include "transcription/prompts.hpp"
#include "transcription/punctuation.hpp"
#include "transcription/redact.hpp"
#include "util/unicode.hpp"

namespace duz {
namespace {

using unicode::CodePoint;

// Builds random strings from one seeded generator, so a failing round can be repeated with the
// same standard library.
class TextSource {
 public:
  explicit TextSource(std::uint32_t seed) : rng_(seed) {}

  // Joins 0 to 11 parts, so empty text occurs too. Parts are joined as raw bytes and can merge:
  // "\xC3" followed by the byte 0xA9 forms a valid "é". The default branch takes two of the six
  // picks, which makes the awkward code points the most frequent kind.
  std::string text() {
    std::string out;
    const auto parts = pick(12);
    for (std::size_t i = 0; i < parts; ++i) {
      switch (pick(6)) {
        case 0: out += kFragments[pick(std::size(kFragments))]; break;
        case 1: out += kMalformed[pick(std::size(kMalformed))]; break;
        case 2: out.push_back(static_cast<char>(pick(256))); break;
        // The range runs up to 0x10FFFF and includes the surrogates, which are not valid
        // characters by themselves.
        case 3: unicode::append_utf8(out, static_cast<CodePoint>(pick(0x110000))); break;
        default: unicode::append_utf8(out, kCodePoints[pick(std::size(kCodePoints))]); break;
      }
    }
    return out;
  }

  // Gives an index from 0 to n - 1. n must be at least 1, because n - 1 wraps round for zero.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  static constexpr std::string_view kFragments[] = {
      "api_key=",  "Bearer ",  "sk-",      "gsk_",       "token: ",   "[music]", "(Risos)",  "[",
      "]",         "(",        ")",        "thanks for watching",    "Obrigado por assistir", "...",
      "Qual",      "o que",    "quando",   "seguinte",   "como segue", "é o",    "por que",  "tem como",
      "Olá, tudo bem? Então, vamos começar.", "Hello, how are you?", " ", "  ", "\r\n", ",", "."};
  // Stray continuation bytes, an overlong form, cut-off sequences, a surrogate, a value above
  // U+10FFFF and bytes that UTF-8 never uses. The last two entries put "(" where a continuation
  // byte is due.
  static constexpr std::string_view kMalformed[] = {
      "\x80", "\xBF", "\xC0\xAF", "\xC3", "\xE2\x80", "\xED\xA0\x80", "\xF0\x9F\x98", "\xF4\x90\x80\x80", "\xFF",
      "\xFE", "\xC3(", "\xE2\x82("};
  // Includes characters whose lower case is unusual: U+0130 expands, and U+212A becomes a plain
  // "k".
  static constexpr CodePoint kCodePoints[] = {
      'a',    'Z',    '0',    ' ',    '.',    '!',    '?',    ':',    ';',    ',',     '-',     '=',
      '*',    '_',    '(',    ')',    '[',    ']',    '\t',   '\n',   0x00,   0x7F,    0x85,    0xA0,
      0xC9,   0xE9,   0x130,  0x3A3,  0x3C2,  0x212A, 0x1E9E, 0x2026, 0x200B, 0x2028,  0x202F,  0x3000,
      0x1680, 0xFEFF, 0xFFFD, 0x0307, 0xE0001, 0xE0100, 0x1F600, 0x661, 0xBD,  0x10FFFF, 0xFE0F,  0x061C};
  // Every pick advances this one stream, so adding or removing a pick anywhere changes all later
  // inputs.
  std::mt19937 rng_;
};

// The environment variable sets the number of rounds. Text that is not a number parses as 0 and,
// like a plain 0, falls back to the default.
std::size_t iterations() {
  if (const char* value = std::getenv("DUZ_RANDOM_ITERATIONS")) {
    if (auto n = std::strtoull(value, nullptr, 10); n > 0) return n;
  }
  return 4000;
}

bool has_invisible_or_edge_space(std::string_view text) {
  // front() and back() below need at least one code point.
  if (text.empty()) return false;
  const auto cps = unicode::decode(text);
  if (unicode::is_white_space(cps.front()) || unicode::is_white_space(cps.back())) return true;
  return std::any_of(cps.begin(), cps.end(), [](CodePoint cp) { return cp < 0x20 || cp == 0x200B || cp == 0xFEFF; });
}

// Bytes of multi-byte characters match none of these ranges, so they separate tokens just as
// spaces do.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '_';
}

// Whether a token of the text still starts like a provider key.
bool shows_provider_key(std::string_view text) {
  // Walks token by token: i steps over separators one byte at a time, then jumps to the end of
  // each token found.
  for (std::size_t i = 0; i < text.size();) {
    if (!is_token_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    std::string token(text.substr(i, end - i));
    // The cast matters because tolower is undefined for negative char values.
    for (auto& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The sizes demand at least one character after the prefix: "sk-" with 3 bytes passes as
    // harmless, "sk-a" with 4 counts as a key.
    if (((token.starts_with("sk-") || token.starts_with("sk_")) && token.size() >= 4) ||
        (token.starts_with("gsk_") && token.size() >= 5)) {
      return true;
    }
    i = end;
  }
  return false;
}

// Reduces text to its words with single spaces between them, so " a  b" becomes "a b". The checks
// below use it as the normal form of spacing.
std::string joined_words(std::string_view text) {
  std::string out;
  for (auto word : unicode::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

TEST(RandomText, EveryFunctionGivesValidUtf8OfTheExpectedShape) {
  TextSource source(20240611);
  const std::string_view languages[] = {"pt", "en", "", "fr", " PT-BR "};
  for (std::size_t round = 0; round < iterations(); ++round) {
    const std::string input = source.text();
    const std::string other = source.text();
    // The functions receive the raw input, but their results are compared with this repaired copy,
    // since malformed bytes cannot survive into valid output.
    const std::string clean = unicode::sanitize_utf8(input);
    SCOPED_TRACE(testing::Message() << "round " << round);

    const auto redacted = transcription::redact_secrets(input);
    ASSERT_TRUE(unicode::is_valid_utf8(redacted));
    ASSERT_FALSE(shows_provider_key(redacted)) << redacted;
    // With no token character there is nothing to hide, so only the UTF-8 repair may show.
    if (std::none_of(clean.begin(), clean.end(), is_token_char)) {
      ASSERT_EQ(redacted, clean);
    }

    if (auto prompt = transcription::style_prompt_for_language(input)) {
      ASSERT_TRUE(unicode::is_valid_utf8(*prompt));
    }

    const auto filtered = transcription::filter_hallucinations(input);
    ASSERT_TRUE(unicode::is_valid_utf8(filtered));
    // An empty result is allowed: the filter may drop the whole text. What it keeps must contain a
    // letter or digit.
    if (!filtered.empty()) {
      ASSERT_FALSE(has_invisible_or_edge_space(filtered)) << filtered;
      const auto cps = unicode::decode(filtered);
      ASSERT_TRUE(std::any_of(cps.begin(), cps.end(), unicode::is_alphanumeric));
    }

    const auto normal = transcription::normalize_for_echo(input);
    ASSERT_TRUE(unicode::is_valid_utf8(normal));
    // Holds only if the result has no edge spaces and no double ones.
    ASSERT_EQ(normal, joined_words(normal));
    (void)transcription::is_prompt_echo(input, languages[source.pick(std::size(languages))]);

    const auto punctuated = transcription::fix_terminal_punctuation(input, source.pick(2) == 0);
    ASSERT_TRUE(unicode::is_valid_utf8(punctuated));
    if (punctuated != clean) {
      // Built from the trimmed text: at most its last "." replaced, then one of "?", ":" or ".".
      const auto t = unicode::trim_end(clean);
      ASSERT_FALSE(punctuated.empty());
      // For "Why." turned into "Why?" the body is "Why", one byte shorter than t; for "Bom dia"
      // turned into "Bom dia?" it equals t.
      const auto body = std::string_view(punctuated).substr(0, punctuated.size() - 1);
      ASSERT_TRUE(t.starts_with(body) && t.size() - body.size() <= 1) << punctuated;
      ASSERT_NE(std::string_view("?:.").find(punctuated.back()), std::string_view::npos);
    }

    const auto stitched = core::session::stitch_transcripts(input, other);
    ASSERT_TRUE(unicode::is_valid_utf8(stitched));
    const auto previous_words = joined_words(clean);
    // When words are added, the earlier text is rebuilt with single spaces: "x  y" and "z" give "x
    // y z". When nothing is added it comes back as it was, which is why that case is left out.
    if (!previous_words.empty() && stitched != clean) {
      ASSERT_TRUE(stitched.starts_with(previous_words + " ")) << stitched;
    }
    // Stitching may drop repeated words at the seam but must not invent any.
    ASSERT_LE(unicode::word_count(stitched), unicode::word_count(clean) + unicode::word_count(other));

    const auto key = core::session::word_match_key(input);
    ASSERT_TRUE(unicode::is_valid_utf8(key));
    // A key is empty or a single word, even when the input held several.
    ASSERT_EQ(unicode::word_count(key), key.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace duz
