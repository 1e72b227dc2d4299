#pragma once
// Clean-up of a transcript before it is stitched and delivered: speech-to-text models answer
// silence, music or noise with invisible characters, bracketed non-speech tags, stock phrases
// learned from subtitled videos, or the priming passage they were sent. An empty result is the
// only way these functions ask for a transcript to be dropped; they never fail.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace duz::transcription {

// Inside "(...)" or "[...]", after trimming and lower-casing, these mark removable tags.
inline constexpr std::array<std::string_view, 15> kNonSpeechTags{
    "music",    "musica",    "música",   "risos",     "noise",       "ruído",      "silence",     "silêncio",
    "applause", "aplausos",  "laughter", "inaudible", "inaudível",   "blank_audio", "blank audio",
};
// The longest tag in characters: a longer bracketed text cannot be a tag, since lower-casing
// never shortens a text in characters.
inline constexpr std::size_t kLongestTagChars = 11;

// Whole transcripts (lower-cased, end punctuation stripped) that models invent on silence.
inline constexpr std::array<std::string_view, 10> kStockPhrases{
    "thanks for watching",
    "thank you for watching",
    "inscreva-se no canal",
    "obrigado por assistir",
    "obrigada por assistir",
    "obrigado por assistir e até a próxima",
    "legendas pela comunidade",
    "legendas pela comunidade amara.org",
    "subtitles by the amara.org community",
    "www.mooji.org",
};

// The cleaned transcript: invisible characters become spaces, non-speech tags go, the ends
// are trimmed; empty when nothing spoken is left (no letter or digit, or a stock phrase).
// The result is always valid UTF-8 (invalid input sequences become U+FFFD).
std::string filter_hallucinations(std::string_view text);

// Whether `text` merely repeats the style prompt of `language` (all of it, or at least 60 % of
// it by bytes of the comparison forms). False for a language without a prompt or an empty text.
bool is_prompt_echo(std::string_view text, std::string_view language);

// The comparison form: letters and digits lower-cased one by one, other characters dropped,
// words joined by single spaces.
std::string normalize_for_echo(std::string_view text);

}  // namespace duz::transcription
