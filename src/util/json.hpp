#pragma once
// JSON on nlohmann's ordered_json: keys stay in the order a record writes them, output is
// compact, 32-bit floats are written in their shortest form and non-finite numbers as null.
// The readers tell an integer from a fraction and word a mismatch the way error texts
// shown to the pages expect ("invalid type: string \"true\", expected a boolean").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace duz::json {

using Json = nlohmann::ordered_json;

// Compact text, keys in insertion order, invalid UTF-8 replaced rather than thrown on.
std::string dump(const Json& value);

// How deeply arrays and objects may nest in text the program reads. Copying, printing and
// freeing a tree recurse once per level, so a deeper text (a damaged file, a hostile peer)
// would end the process on a stack overflow instead of being refused.
inline constexpr std::size_t kMaxDepth = 128;

// Refuses text whose arrays and objects nest deeper than `max_depth`, with the text
// "nesting deeper than {max_depth} levels". Brackets inside strings do not count; the text
// need not be valid JSON (the parser judges that).
tl::expected<void, std::string> check_depth(std::string_view text, std::size_t max_depth = kMaxDepth);

// Parses text nested at most kMaxDepth deep; the error is the reader's description of the
// fault, or the check_depth text.
tl::expected<Json, std::string> parse(std::string_view text);

// A 32-bit float as the number its shortest decimal form names (0.1f → 0.1); null if not finite.
Json f32(float value);
// A 64-bit float; null if not finite.
Json f64(double value);

template <typename T>
Json optional(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, float>) return f32(*value);
  else if constexpr (std::is_same_v<T, double>) return f64(*value);
  else return Json(*value);
}

// What a value is, in the words of a mismatch text: "integer `5`", "floating point `4.5`",
// "string \"abc\"", "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& value);

// "invalid type: {described}, expected {expectation}"
std::string invalid_type(const Json& found, std::string_view expectation);
// "invalid value: {described}, expected {expectation}"
std::string invalid_value(const Json& found, std::string_view expectation);

bool is_integer(const Json& value);   // 5 but not 5.0
bool is_fraction(const Json& value);  // 5.0 and 4.5

// Readers for typed arguments. Errors are the mismatch texts above; an integer out of the
// type's range is "invalid value: integer `N`, expected u32" (and likewise for the others).
tl::expected<bool, std::string> read_bool(const Json& value);
tl::expected<std::string, std::string> read_string(const Json& value);
tl::expected<std::uint8_t, std::string> read_u8(const Json& value);
tl::expected<std::uint32_t, std::string> read_u32(const Json& value);
tl::expected<std::uint64_t, std::string> read_u64(const Json& value);
tl::expected<std::int32_t, std::string> read_i32(const Json& value);
tl::expected<std::int64_t, std::string> read_i64(const Json& value);
tl::expected<double, std::string> read_f64(const Json& value);  // integers are accepted
tl::expected<float, std::string> read_f32(const Json& value);

}  // namespace duz::json
