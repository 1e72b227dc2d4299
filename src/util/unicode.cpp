/*
 * Converts between UTF-8 and code points and builds the text rules on top of that. Reading by code
 * point goes through ICU's U8_NEXT, mostly by way of decode_at, and writing goes through
 * append_utf8, so malformed bytes and unencodable values both end up as U+FFFD. The loops share
 * one pattern: decode at a byte offset, act on the code point, advance by the reported length.
 * Trimming and splitting return views into the caller's buffer, which must outlive them. Case
 * mapping takes a detour through UTF-16, because the ICU functions used work on that form.
 */
#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace duz::unicode {

// Needs pos < text.size(), since U8_NEXT reads the first byte without a bounds check. Offsets pass
// through int32_t, so the text must also be shorter than 2 GiB. The length is however far the
// macro moved, so it is at least 1 even on malformed input, and the callers' loops always make
// progress.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  if (c < 0) return {kReplacement, static_cast<std::size_t>(i) - pos};
  return {static_cast<CodePoint>(c), static_cast<std::size_t>(i) - pos};
}

std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  // A code point takes at least one byte, so the byte count is an upper bound and the vector never
  // regrows.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    out.push_back(d.cp);
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, CodePoint cp) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form. Replacing them first lets the
  // branches below assume an encodable value.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For U+20AC the three bytes are 0xE0 | 0x2 = E2, 0x80 | 0x02 = 82 and 0x80 | 0x2C = AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(const std::vector<CodePoint>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (auto cp : cps) append_utf8(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    auto j = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(s, j, length, c);
    // Looks at the raw negative result instead of calling decode_at, which would make a malformed
    // sequence look the same as a genuine U+FFFD in the text.
    if (c < 0) return false;
    i = static_cast<std::size_t>(j);
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    if (d.cp == kReplacement && !(d.length == 3 && text.substr(i, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, kReplacement);
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts code points, not visible characters: "e" followed by a combining accent gives 2.
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).length;
  return n;
}

bool is_white_space(CodePoint cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }
bool is_alphabetic(CodePoint cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }
// Tests the general category, so U+2167 (a Roman numeral) and U+00BD (one half) count as numeric
// as well as decimal digits.
bool is_numeric(CodePoint cp) {
  auto cat = u_charType(static_cast<UChar32>(cp));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}
bool is_alphanumeric(CodePoint cp) { return is_alphabetic(cp) || is_numeric(cp); }
bool is_lowercase(CodePoint cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE); }
bool is_uppercase(CodePoint cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE); }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = decode_at(text, i);
    if (!is_white_space(d.cp)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space code point ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    i += d.length;
    // For "a b  " end becomes 1, then 3, and stays 3 over the trailing spaces. Text that is all
    // white space leaves it at 0 and gives an empty view.
    if (!is_white_space(d.cp)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open. A space closes an open word and a non-space opens one, so
  // runs of spaces produce no empty entries.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    if (is_white_space(d.cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::size_t word_count(std::string_view text) { return split_white_space(text).size(); }

namespace {
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (auto cp : decode(text)) {
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600: the upper bits give D800 + 3D = D83D and the low ten give DC00 +
      // 200 = DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Only a high surrogate followed directly by a low one is joined. An unpaired one goes to
    // append_utf8 as it is and comes out as U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

// Runs an ICU case function over the whole text, so that context-dependent mappings see their
// neighbours. The result may be longer than the source, hence the 16 spare units and at most one
// retry at the exact size.
template <typename Fn>
std::string map_case(std::string_view text, Fn fn) {
  std::u16string src = to_utf16(text);
  std::u16string dst(src.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                 reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU still returns the full length needed. The status must be cleared before the
    // retry, because ICU functions do nothing when they are handed a failure code.
    dst.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
           reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
  }
  // An exactly filled buffer only yields a "not terminated" warning, which U_FAILURE does not
  // count as an error. On a real failure the text comes back with its case unchanged but still as
  // valid UTF-8.
  if (U_FAILURE(status)) return sanitize_utf8(text);
  dst.resize(static_cast<std::size_t>(n));
  return from_utf16(dst);
}
}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, u_strToLower); }
std::string to_upper(std::string_view text) { return map_case(text, u_strToUpper); }

void append_lower(std::string& out, CodePoint cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    return;
  }
  // Beyond ASCII the code point is mapped as a string of its own, because one code point may
  // lower-case to several.
  std::string one;
  append_utf8(one, cp);
  out += to_lower(one);
}

}  // namespace duz::unicode
