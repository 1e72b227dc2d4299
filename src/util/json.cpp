/*
 * Turns JSON text into values and back, and checks single values against the type a caller
 * expects. Text passes the depth scan before the parser builds a tree from it, and parser
 * exceptions become error strings. The typed readers share describe, through invalid_type and
 * invalid_value, so that their mismatch texts have one wording. The integer readers are thin
 * wrappers around one template that does the range checks.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace duz::json {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

tl::expected<void, std::string> check_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string. A backslash at
      // the very end moves i past the size, which simply ends the loop.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Counts the bracket before comparing: with a limit of 128 the 128th open level passes and
      // the 129th is refused.
      if (++depth > max_depth) return tl::unexpected(fmt::format("nesting deeper than {} levels", max_depth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

tl::expected<Json, std::string> parse(std::string_view text) {
  if (auto shallow = check_depth(text); !shallow) return tl::unexpected(shallow.error());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

Json f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // fmt writes a float in the shortest form that reads back as the same float; reading that
  // text as a double gives the double whose own shortest form is the same text.
  std::string text = fmt::format("{}", value);
  // Widening 0.1f directly would print as 0.10000000149011612; going through the text "0.1" gives
  // the double 0.1.
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return Json(d);
}

Json f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return Json(value);
}

namespace {
std::string float_text(double d) {
  std::string text = fmt::format("{}", d);
  // A whole number such as 5.0 can be formatted as "5", which would read like an integer in the
  // error text, so it becomes "5.0". The search also finds an exponent and the n of "inf" and
  // "nan", which must stay as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}
}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    // Dumping the string adds the quotes and escapes its contents.
    case Json::value_t::string: return fmt::format("string {}", dump(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "value";
}

std::string invalid_type(const Json& found, std::string_view expectation) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expectation);
}

std::string invalid_value(const Json& found, std::string_view expectation) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expectation);
}

// True for both signed and unsigned storage.
bool is_integer(const Json& value) { return value.is_number_integer(); }
bool is_fraction(const Json& value) { return value.is_number_float(); }

tl::expected<bool, std::string> read_bool(const Json& value) {
  if (!value.is_boolean()) return tl::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

tl::expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

namespace {
// Reads an integer from either form in which the library stores it: the parser keeps non-negative
// numbers as unsigned and negative ones as signed. A fraction is a type mismatch even when whole,
// so 5.0 is refused as u8 with "invalid type", while 300 is above 255 and gives "invalid value".
template <typename T>
tl::expected<T, std::string> read_int(const Json& value, std::string_view name) {
  if (!value.is_number_integer()) return tl::unexpected(invalid_type(value, name));
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return tl::unexpected(invalid_value(value, name));
    }
    return static_cast<T>(v);
  }
  auto v = value.get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    // The sign is tested before the cast: as a u64, -1 would turn into the largest 64-bit value
    // and pass the upper limit.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
      return tl::unexpected(invalid_value(value, name));
    }
  } else {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return tl::unexpected(invalid_value(value, name));
    }
  }
  return static_cast<T>(v);
}
}  // namespace

tl::expected<std::uint8_t, std::string> read_u8(const Json& value) { return read_int<std::uint8_t>(value, "u8"); }
tl::expected<std::uint32_t, std::string> read_u32(const Json& value) { return read_int<std::uint32_t>(value, "u32"); }
tl::expected<std::uint64_t, std::string> read_u64(const Json& value) { return read_int<std::uint64_t>(value, "u64"); }
tl::expected<std::int32_t, std::string> read_i32(const Json& value) { return read_int<std::int32_t>(value, "i32"); }
tl::expected<std::int64_t, std::string> read_i64(const Json& value) { return read_int<std::int64_t>(value, "i64"); }

// Integers are converted, so those beyond 2^53 may be rounded to the nearest double.
tl::expected<double, std::string> read_f64(const Json& value) {
  if (!value.is_number()) return tl::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

tl::expected<float, std::string> read_f32(const Json& value) {
  if (!value.is_number()) return tl::unexpected(invalid_type(value, "f32"));
  return static_cast<float>(value.get<double>());
}

}  // namespace duz::json
