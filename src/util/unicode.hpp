#pragma once
// Text rules on Unicode properties (ICU): trimming and splitting on White_Space, letter and
// number tests, full case mapping. Inputs are UTF-8; an invalid byte sequence counts as
// U+FFFD and is kept as it was by the operations that return views.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace duz::unicode {

using CodePoint = char32_t;
inline constexpr CodePoint kReplacement = 0xFFFD;

// The code point starting at `pos` and the byte length it occupies (invalid bytes: U+FFFD, 1).
struct Decoded {
  CodePoint cp;
  std::size_t length;
};
Decoded decode_at(std::string_view text, std::size_t pos);
std::vector<CodePoint> decode(std::string_view text);
void append_utf8(std::string& out, CodePoint cp);
std::string encode(const std::vector<CodePoint>& cps);

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced with U+FFFD, one per maximal invalid subpart.
std::string sanitize_utf8(std::string_view text);
std::size_t char_count(std::string_view text);

bool is_white_space(CodePoint cp);   // the White_Space property
bool is_alphabetic(CodePoint cp);    // the Alphabetic property
bool is_numeric(CodePoint cp);       // general categories Nd, Nl, No
bool is_alphanumeric(CodePoint cp);  // alphabetic or numeric
bool is_lowercase(CodePoint cp);
bool is_uppercase(CodePoint cp);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The non-empty runs between White_Space code points.
std::vector<std::string_view> split_white_space(std::string_view text);
std::size_t word_count(std::string_view text);

// Full, locale-independent case mapping ("ß" upper-cases to "SS", "İ" lower-cases to
// "i̇", a final Σ lower-cases to "ς").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// The full lower-case mapping of one code point on its own (no context: Σ gives σ).
void append_lower(std::string& out, CodePoint cp);

}  // namespace duz::unicode
