/*
 * Cleans a transcript and decides whether it should be dropped. filter_hallucinations works on
 * code points: it turns invisible characters into spaces, removes bracketed tags, trims, and then
 * tests what is left against the stock phrases. is_prompt_echo is a separate check that compares
 * the text with the language's style prompt after both have gone through normalize_for_echo. The
 * functions share no state.
 */
#include "transcription/filters.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "transcription/prompts.hpp"
#include "util/unicode.hpp"

namespace duz::transcription {

namespace {

using unicode::CodePoint;

// The first range includes tab and line breaks, so a transcript of several lines comes out as one
// line with spaces.
bool is_invisible(CodePoint cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0xA0 || cp == 0x61C || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069) || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

// These characters are ignored around a stock phrase. 0x2026 is the one-character ellipsis.
bool is_core_edge(CodePoint cp) {
  return unicode::is_white_space(cp) || cp == '!' || cp == ',' || cp == '-' || cp == '.' || cp == '?' ||
         cp == 0x2026;
}

template <typename T, std::size_t N>
bool contains(const std::array<T, N>& list, std::string_view text) {
  // The match is exact, so callers must lower-case and trim the text first.
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string encode_range(const std::vector<CodePoint>& cps, std::size_t begin, std::size_t end) {
  std::string out;
  out.reserve(end - begin);
  for (std::size_t k = begin; k < end; ++k) unicode::append_utf8(out, cps[k]);
  return out;
}

// Removes bracketed non-speech tags. An opener pairs with the first closer of its kind after
// it; when the enclosed text is no tag, only the opener is copied and the walk goes on inside,
// so a tag nested in other brackets is still found. The tables below keep the walk linear.
std::vector<CodePoint> remove_tags(const std::vector<CodePoint>& cps) {
  // The tables have n + 1 entries so that looking up i + 1 stays in range when the opener is the
  // last character.
  const std::size_t n = cps.size();
  constexpr std::size_t kNone = SIZE_MAX;
  // next_paren[k] / next_bracket[k]: first ')' / ']' at or after k; next_text[k]: first
  // non-space at or after k; last_text[k + 1]: last non-space before or at k.
  std::vector<std::size_t> next_paren(n + 1, kNone), next_bracket(n + 1, kNone), next_text(n + 1, n);
  for (std::size_t k = n; k-- > 0;) {
    next_paren[k] = cps[k] == ')' ? k : next_paren[k + 1];
    next_bracket[k] = cps[k] == ']' ? k : next_bracket[k + 1];
    next_text[k] = unicode::is_white_space(cps[k]) ? next_text[k + 1] : k;
  }
  std::vector<std::size_t> last_text(n + 1, kNone);
  for (std::size_t k = 0; k < n; ++k) last_text[k + 1] = unicode::is_white_space(cps[k]) ? last_text[k] : k;

  std::vector<CodePoint> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const CodePoint c = cps[i];
    if (c != '(' && c != '[') {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t j = (c == '(' ? next_paren : next_bracket)[i + 1];
    if (j != kNone) {
      const std::size_t first = next_text[i + 1];
      // Fails for brackets that are empty or hold just spaces, where the next text lies at or
      // behind the closer.
      if (first < j) {
        const std::size_t last = last_text[j];  // >= first, since cps[first] is no space
        // For "( Music )" the closer is at 8, first is 2 and last is 6, so five characters are
        // compared as "music" and the walk resumes at 9. The length test comes first to avoid
        // encoding long passages.
        if (last - first + 1 <= kLongestTagChars &&
            contains(kNonSpeechTags, unicode::to_lower(encode_range(cps, first, last + 1)))) {
          i = j + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

std::string filter_hallucinations(std::string_view text) {
  if (text.empty()) return {};
  auto cps = unicode::decode(text);
  for (auto& cp : cps) {
    // Must precede tag removal: a zero-width space next to a tag's word then counts as white space
    // and is trimmed with it.
    if (is_invisible(cp)) cp = ' ';
  }
  cps = remove_tags(cps);

  std::size_t begin = 0, end = cps.size();
  while (begin < end && unicode::is_white_space(cps[begin])) ++begin;
  while (end > begin && unicode::is_white_space(cps[end - 1])) --end;
  if (begin == end) return {};
  if (std::none_of(cps.begin() + static_cast<std::ptrdiff_t>(begin), cps.begin() + static_cast<std::ptrdiff_t>(end),
                   unicode::is_alphanumeric)) {
    return {};
  }

  // The core is used for the comparison alone. "Thanks for watching!" is dropped, but a text that
  // is kept returns with its own case and end punctuation.
  std::size_t core_begin = begin, core_end = end;
  while (core_begin < core_end && is_core_edge(cps[core_begin])) ++core_begin;
  while (core_end > core_begin && is_core_edge(cps[core_end - 1])) --core_end;
  if (contains(kStockPhrases, unicode::to_lower(encode_range(cps, core_begin, core_end)))) return {};

  return encode_range(cps, begin, end);
}

std::string normalize_for_echo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode_at(text, i);
    i += d.length;
    if (unicode::is_alphanumeric(d.cp)) {
      // The space is written just before the next word, so none appears at the start or the end.
      // Punctuation does not separate words: "Well-known,  Fact!" becomes "wellknown fact".
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      unicode::append_lower(out, d.cp);
    } else if (unicode::is_white_space(d.cp)) {
      pending_space = true;
    }
  }
  return out;
}

bool is_prompt_echo(std::string_view text, std::string_view language) {
  const auto prompt = style_prompt_for_language(language);
  if (!prompt) return false;
  const std::string t = normalize_for_echo(text);
  if (t.empty()) return false;
  const std::string p = normalize_for_echo(*prompt);
  if (t.find(p) != std::string::npos) return true;
  if (p.find(t) != std::string::npos) {
    // With a 50-byte prompt form, a fragment of 30 bytes is an echo (3000 >= 3000) and one of 29
    // bytes is not. Shorter fragments are kept because a user may really have said those words.
    return std::uint64_t{100} * t.size() >= std::uint64_t{60} * p.size();
  }
  return false;
}

}  // namespace duz::transcription
