#pragma once
// Joins a new utterance's text to the session text. Speech at the seam between two utterances
// can be heard twice, so a run of words that ends the session text and starts the new text is
// kept only once.
#include <cstddef>
#include <string>
#include <string_view>

namespace duz::core::session {

// At most this many words on each side of the seam are compared.
inline constexpr std::size_t kOverlapLimit = 12;

// `previous` with the words of `next` appended, single spaces between words, the longest
// repeated run at the seam (up to kOverlapLimit words, compared by word_match_key) dropped from
// `next`. `previous` comes back as it was when `next` has no words or adds no new word. The
// result is always valid UTF-8.
std::string stitch_transcripts(std::string_view previous, std::string_view next);

// The word's letters and digits, each by its full lower-case mapping; other characters left out.
std::string word_match_key(std::string_view word);

}  // namespace duz::core::session
