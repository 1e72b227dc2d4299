/*
 * Fixes the exact text written for JSON values and the exact messages given when a value has the
 * wrong type or range. Writing goes through small number helpers and dump; reading goes through
 * parse and then a typed reader, both of which return an error as a value.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using duz::json::Json;

TEST(JsonWrite, FloatsShortestAndNonFiniteAsNull) {
  Json o = Json::object();
  o["rms"] = duz::json::f32(std::nanf(""));
  o["pitch_hz"] = duz::json::optional(std::optional<float>{});
  o["confidence"] = duz::json::f32(0.1f);
  o["big"] = duz::json::f32(std::numeric_limits<float>::infinity());
  // Shortest digits that give back the same float; widened to double first, it would print as
  // 0.3333333432674408.
  o["third"] = duz::json::f32(1.0f / 3.0f);
  o["f64"] = duz::json::f64(0.1);
  // Keeps its ".0", so it reads back as a fraction and not as an integer.
  o["one"] = duz::json::f32(1.0f);
  EXPECT_EQ(duz::json::dump(o),
            R"({"rms":null,"pitch_hz":null,"confidence":0.1,"big":null,"third":0.33333334,"f64":0.1,"one":1.0})");
}

// Members come out in the order they were added, not sorted: "a" was added last and stays last.
TEST(JsonWrite, KeysInRecordOrderAndCompact) {
  Json o = Json::object();
  o["recording"] = true;
  o["trigger"] = "mic";
  o["a"] = Json::array({1, -2});
  EXPECT_EQ(duz::json::dump(o), R"({"recording":true,"trigger":"mic","a":[1,-2]})");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(duz::json::dump(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonRead, IntegerVersusFraction) {
  auto five = duz::json::parse("5").value();
  // The spelling decides, not the value: "5.0" is a fraction though it equals 5.
  auto five_f = duz::json::parse("5.0").value();
  EXPECT_TRUE(duz::json::is_integer(five));
  EXPECT_FALSE(duz::json::is_fraction(five));
  EXPECT_TRUE(duz::json::is_fraction(five_f));
  EXPECT_FALSE(duz::json::is_integer(five_f));
}

TEST(JsonRead, MismatchTexts) {
  struct Case {
    const char* json;
    std::string (*read)(const Json&);
    const char* error;  // "" when the read succeeds
  };
  // These lambdas capture nothing, so they convert to plain function pointers, and one table can
  // hold readers with different result types. Each returns an empty string on success.
  auto err_u32 = [](const Json& j) { auto r = duz::json::read_u32(j); return r ? std::string() : r.error(); };
  auto err_i32 = [](const Json& j) { auto r = duz::json::read_i32(j); return r ? std::string() : r.error(); };
  auto err_bool = [](const Json& j) { auto r = duz::json::read_bool(j); return r ? std::string() : r.error(); };
  auto err_str = [](const Json& j) { auto r = duz::json::read_string(j); return r ? std::string() : r.error(); };
  // A whole number out of range is an invalid value, while a fraction is an invalid type, even
  // "5.0". The limits are tested from both sides for u32: 4294967295 is read, 4294967296 is
  // refused.
  const Case cases[] = {
      {"-5", err_u32, "invalid value: integer `-5`, expected u32"},
      {"4.5", err_u32, "invalid type: floating point `4.5`, expected u32"},
      {"5.0", err_u32, "invalid type: floating point `5.0`, expected u32"},
      {"4294967296", err_u32, "invalid value: integer `4294967296`, expected u32"},
      {"4294967295", err_u32, ""},
      {"-5", err_i32, ""},
      {"2147483648", err_i32, "invalid value: integer `2147483648`, expected i32"},
      {"\"true\"", err_bool, "invalid type: string \"true\", expected a boolean"},
      {"null", err_bool, "invalid type: null, expected a boolean"},
      {"[1]", err_str, "invalid type: sequence, expected a string"},
      {"{}", err_str, "invalid type: map, expected a string"},
      {"true", err_str, "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    // value() throws if parsing fails, so each row must hold well-formed JSON.
    EXPECT_EQ(c.read(duz::json::parse(c.json).value()), c.error) << c.json;
  }
}

TEST(JsonRead, ParseErrorIsAValue) {
  auto r = duz::json::parse("{\"a\":");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}
