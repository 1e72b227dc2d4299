#pragma once
// Argument extraction of the command surface. Each declared argument is looked up under its
// key in the call's JSON object and converted to its declared type; keys a command does not
// declare are ignored, and a command without arguments never looks at the payload. Failures
// are the texts the pages receive:
//   bytes payload:  invalid args `{key}` for command `{cmd}`: command {cmd} expected a value for
//                   key {key} but the IPC call used a bytes payload
//   missing key:    invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}
//   wrong type:     invalid args `{key}` for command `{cmd}`: {the JSON reader's mismatch text}
// An optional argument that is absent or null takes its default (none here).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/shared_records.hpp"
#include "framework/invoke.hpp"
#include "util/json.hpp"

namespace duz::core::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

class Args {
 public:
  Args(std::string_view command, const framework::Payload& payload) : command_(command), payload_(payload) {}

  template <typename T>
  using Result = tl::expected<T, std::string>;

  Result<bool> boolean(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::int32_t> i32(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
  // Any JSON value, for a record that its body decodes itself.
  Result<json::Json> value(std::string_view key) const;
  // An array of HitRect, each an object {"x","y","width","height"} or an array of the four
  // numbers; integers are taken as floats.
  Result<std::vector<HitRect>> hit_rects(std::string_view key) const;

 private:
  // The value under `key`, or the bytes/missing failure. `optional` makes absence a value of
  // null instead of a failure.
  Result<const json::Json*> lookup(std::string_view key, bool optional) const;
  template <typename T, typename Reader>
  Result<T> read(std::string_view key, Reader reader) const;

  std::string_view command_;
  const framework::Payload& payload_;
};

// Decodes one HitRect (the reader's mismatch text on failure).
tl::expected<HitRect, std::string> decode_hit_rect(const json::Json& value);

}  // namespace duz::core::commands
