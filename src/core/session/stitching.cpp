/*
 * Appends a new transcript to an earlier one, first dropping the longest run of words that both
 * ends the earlier text and starts the new one, with words compared by key so that case and
 * punctuation do not block a match.
 */
#include "core/session/stitching.hpp"

#include <algorithm>
#include <vector>

#include "util/unicode.hpp"

namespace duz::core::session {

std::string word_match_key(std::string_view word) {
  std::string key;
  key.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    const auto d = unicode::decode_at(word, i);
    i += d.length;
    if (!unicode::is_alphanumeric(d.cp)) continue;
    // One character at a time: a word's key must not depend on its neighbours (final sigma).
    unicode::append_lower(key, d.cp);
  }
  return key;
}

std::string stitch_transcripts(std::string_view previous_input, std::string_view next_input) {
  // Invalid sequences count as U+FFFD everywhere; replacing them keeps the result valid.
  const std::string previous = unicode::sanitize_utf8(previous_input);
  const std::string next_text = unicode::sanitize_utf8(next_input);
  const std::string_view next = unicode::trim(next_text);
  if (unicode::trim(previous).empty()) return std::string(next);

  const auto before = unicode::split_white_space(previous);
  const auto after = unicode::split_white_space(next);
  if (after.empty()) return previous;

  const std::size_t p = before.size();
  const std::size_t m = after.size();
  std::size_t overlap = 0;
  // Longest run first, so the first match wins: "we go to the" and "To the shop" differ at k = 3,
  // match at k = 2 and give "we go to the shop".
  for (std::size_t k = std::min({m, p, kOverlapLimit}); k > 0 && overlap == 0; --k) {
    bool equal = true;
    for (std::size_t i = 0; i < k && equal; ++i) {
      equal = word_match_key(before[p - k + i]) == word_match_key(after[i]);
    }
    if (equal) overlap = k;
  }
  if (overlap == m) return previous;

  std::string out;
  out.reserve(previous.size() + next.size() + 1);
  for (auto word : before) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  for (std::size_t i = overlap; i < m; ++i) {
    // The space needs no check: `previous` has a word here, or the early return would have been
    // taken.
    out.push_back(' ');
    out.append(after[i]);
  }
  return out;
}

}  // namespace duz::core::session
