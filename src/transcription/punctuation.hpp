#pragma once
// Settles the ending punctuation of a transcript from its words, for Portuguese and English:
// a question gets "?", an announcement ("faça o seguinte") gets ":", other text without an
// ending gets ".".
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace duz::transcription {

// A clause led by one of these (first word, or first two words) is a question whatever follows.
inline constexpr std::array<std::string_view, 14> kStrongOpeners{
    "why",    "what",   "which",   "qual",    "quais",   "cade",   "cadê",
    "quanto", "quanta", "quantos", "quantas", "por que", "o que", "será que",
};
// A clause led by one of these is a question only when it is short and has no comma.
inline constexpr std::array<std::string_view, 34> kOpenerWords{
    "que",   "quando", "onde",   "aonde", "quem",  "como",   "será", "pode",  "podemos",
    "posso", "poderia", "consegue", "tem como", "existe", "há", "vai",   "vamos", "who",
    "when",  "where",  "how",    "is",    "are",   "do",     "does", "did",   "can",
    "could", "would",  "will",   "should", "has",  "have",   "am",
};
inline constexpr std::size_t kOpenerWordLimit = 12;

// One step over a clause: consumes the next white-space separated piece of `rest`, strips
// every character that is not a letter or digit from its ends and lower-cases it; empty pieces
// are skipped. None when `rest` holds no further word.
std::optional<std::string> next_word_lowercase(std::string_view& rest);

// The text with its ending punctuation settled. `question_hint` set to true forces "?" on a
// text that has no ending; false behaves as absent. The result is the input unchanged or a
// new text built from the input without its trailing white space; always valid UTF-8.
std::string fix_terminal_punctuation(std::string_view text, std::optional<bool> question_hint = std::nullopt);

}  // namespace duz::transcription
