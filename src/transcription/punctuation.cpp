/*
 * Repairs the end of a transcribed text by looking at the words of its last clause. The text is
 * sanitized first, since the helpers decode it as UTF-8, and then the rules run in order: a full
 * stop after a strong opener becomes a question mark, an announcement gets a colon, and a text
 * still without an ending gets a question mark or a full stop. Each rule returns at once, so an
 * earlier one wins over a later one.
 */
#include "transcription/punctuation.hpp"

#include <algorithm>
#include <vector>

#include "util/unicode.hpp"

namespace duz::transcription {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_ending(unicode::CodePoint cp) {
  return cp == '.' || cp == '!' || cp == '?' || cp == ':' || cp == ';' || cp == 0x2026;
}

// Whether the (valid UTF-8) text ends with an ending character.
bool has_ending(std::string_view text) {
  // Testing the last byte works for the ASCII marks because UTF-8 never uses such bytes inside a
  // longer character; the ellipsis takes several bytes and needs its own test.
  return !text.empty() && (std::string_view(".!?:;").find(text.back()) != std::string_view::npos ||
                           text.ends_with(kEllipsis));
}

// The trimmed text after the last clause delimiter (the delimiters are the ending characters).
std::string_view last_clause(std::string_view text) {
  // `start` moves past each delimiter: "Oi. tudo bem" gives "tudo bem", and a text ending in a
  // delimiter gives an empty clause.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode_at(text, i);
    i += d.length;
    if (is_ending(d.cp)) start = i;
  }
  return unicode::trim(text.substr(start));
}

std::vector<std::string> words_of(std::string_view clause) {
  std::vector<std::string> words;
  while (auto word = next_word_lowercase(clause)) words.push_back(std::move(*word));
  return words;
}

// `words` must not be empty; both callers check that first.
std::string lead_of(const std::vector<std::string>& words) {
  return words.size() == 1 ? words[0] : words[0] + " " + words[1];
}

bool has_strong_opener(const std::vector<std::string>& words) {
  return !words.empty() && (contains(kStrongOpeners, lead_of(words)) || contains(kStrongOpeners, words[0]));
}

bool is_question(std::string_view clause) {
  const auto words = words_of(clause);
  if (words.empty()) return false;
  if (has_strong_opener(words)) return true;
  // These openers are weaker evidence than the strong ones, so they count only in a short clause
  // without a comma.
  if (contains(kOpenerWords, lead_of(words)) || contains(kOpenerWords, words[0])) {
    return words.size() <= kOpenerWordLimit && clause.find(',') == std::string_view::npos;
  }
  return false;
}

bool is_announcing(const std::vector<std::string>& words) {
  if (words.size() < 2) return false;
  const std::string& before_last = words[words.size() - 2];
  const std::string& last = words.back();
  constexpr std::array<std::string_view, 2> kFollowing{"seguinte", "seguintes"};
  constexpr std::array<std::string_view, 8> kLinks{"a", "o", "os", "as", "é", "são", "seria", "seriam"};
  // Matches endings such as "é o seguinte", "seguintes passos" and "como segue".
  return contains(kFollowing, before_last) || (contains(kFollowing, last) && contains(kLinks, before_last)) ||
         (before_last == "como" && last == "segue");
}

}  // namespace

std::optional<std::string> next_word_lowercase(std::string_view& rest) {
  while (true) {
    rest = unicode::trim_start(rest);
    if (rest.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < rest.size()) {
      const auto d = unicode::decode_at(rest, end);
      if (unicode::is_white_space(d.cp)) break;
      end += d.length;
    }
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end);

    // Keeps the span from the first to the last alphanumeric character: "(guarda-chuva)," gives
    // "guarda-chuva". A piece without any is skipped.
    std::size_t begin = 0, stop = 0;
    bool found = false;
    for (std::size_t i = 0; i < piece.size();) {
      const auto d = unicode::decode_at(piece, i);
      if (unicode::is_alphanumeric(d.cp)) {
        if (!found) begin = i;
        found = true;
        stop = i + d.length;
      }
      i += d.length;
    }
    if (found) return unicode::to_lower(piece.substr(begin, stop - begin));
  }
}

std::string fix_terminal_punctuation(std::string_view input, std::optional<bool> question_hint) {
  const std::string text = unicode::sanitize_utf8(input);
  const std::string_view t = unicode::trim_end(text);

  // A single final full stop after a strong opener was a question.
  if (t.ends_with('.') && !t.ends_with("..")) {
    const std::string_view body = t.substr(0, t.size() - 1);
    if (has_strong_opener(words_of(last_clause(body)))) return std::string(body) + "?";
  }

  // An announcement ends with a colon, not with a full stop or nothing.
  const bool ended = has_ending(t);
  // Text ending in ".." or more is left alone, as trailing dots are not a single full stop.
  if (!t.empty() && (!ended || t.back() == '.') && !t.ends_with("..")) {
    const std::string_view body = t.back() == '.' ? t.substr(0, t.size() - 1) : t;
    if (is_announcing(words_of(last_clause(body)))) return std::string(body) + ":";
  }

  // Unlike the other returns, this one keeps trailing white space.
  if (t.empty() || ended) return text;
  // A false hint does not veto the question mark; the wording can still ask for it.
  const bool question = question_hint.value_or(false) || is_question(last_clause(t));
  return std::string(t) + (question ? "?" : ".");
}

}  // namespace duz::transcription
