/*
 * Turns the payload of one call into typed arguments. The typed getters go through lookup, which
 * finds the value or explains its absence, and then through a JSON reader whose mismatch text is
 * wrapped with the key and the command. Nothing is cached or consumed, so arguments can be read in
 * any order, but the payload must outlive the Args object that refers to it.
 */
#include "core/commands/args.hpp"

#include <fmt/format.h>

namespace duz::core::commands {

using json::Json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Args::Result<const Json*> Args::lookup(std::string_view key, bool optional) const {
  // Static, because the caller gets a pointer to it after this function has returned.
  static const Json kNull = nullptr;
  // This test has to come before std::get, which would throw on a bytes payload. Such a payload
  // fails even for an optional argument.
  if (framework::is_bytes(payload_)) {
    return tl::unexpected(invalid_args(
        key, command_,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  const Json& object = std::get<Json>(payload_);
  // A payload that is JSON but no object, such as an array, counts as one without the key.
  if (object.is_object()) {
    auto it = object.find(std::string(key));
    if (it != object.end()) return &*it;
  }
  if (optional) return &kNull;
  return tl::unexpected(
      invalid_args(key, command_, fmt::format("command {} missing required key {}", command_, key)));
}

// Required arguments only: a null found under the key goes to the reader like other values, so
// whether it passes is the reader's decision.
template <typename T, typename Reader>
Args::Result<T> Args::read(std::string_view key, Reader reader) const {
  auto found = lookup(key, false);
  if (!found) return tl::unexpected(found.error());
  auto value = reader(**found);
  if (!value) return tl::unexpected(invalid_args(key, command_, value.error()));
  return std::move(*value);
}

Args::Result<bool> Args::boolean(std::string_view key) const { return read<bool>(key, json::read_bool); }
Args::Result<std::string> Args::string(std::string_view key) const { return read<std::string>(key, json::read_string); }
Args::Result<std::uint32_t> Args::u32(std::string_view key) const { return read<std::uint32_t>(key, json::read_u32); }
Args::Result<std::int32_t> Args::i32(std::string_view key) const { return read<std::int32_t>(key, json::read_i32); }
Args::Result<std::int64_t> Args::i64(std::string_view key) const { return read<std::int64_t>(key, json::read_i64); }

Args::Result<std::optional<std::int64_t>> Args::optional_i64(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return tl::unexpected(found.error());
  // Both an absent key and an explicit null end here with no value, while 0 is a value of its own.
  // A wrong type still fails and is not taken as absent.
  if ((*found)->is_null()) return std::optional<std::int64_t>{};
  auto value = json::read_i64(**found);
  if (!value) return tl::unexpected(invalid_args(key, command_, value.error()));
  return std::optional<std::int64_t>(*value);
}

Args::Result<Json> Args::value(std::string_view key) const {
  return read<Json>(key, [](const Json& v) -> tl::expected<Json, std::string> { return v; });
}

// The object {"x":1,"y":2,"width":30,"height":40} and the array [1,2,30,40] give the same
// rectangle. The order of kFields must match the slots of `out`. Further keys in an object are
// ignored, but an array must have exactly four elements.
tl::expected<HitRect, std::string> decode_hit_rect(const Json& value) {
  static constexpr std::string_view kFields[] = {"x", "y", "width", "height"};
  double out[4] = {};
  if (value.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it == value.end()) return tl::unexpected(fmt::format("missing field `{}`", kFields[i]));
      auto v = json::read_f64(*it);
      if (!v) return tl::unexpected(v.error());
      out[i] = *v;
    }
  } else if (value.is_array()) {
    if (value.size() != 4) {
      return tl::unexpected(fmt::format("invalid length {}, expected struct HitRect with 4 elements", value.size()));
    }
    for (int i = 0; i < 4; ++i) {
      auto v = json::read_f64(value[static_cast<std::size_t>(i)]);
      if (!v) return tl::unexpected(v.error());
      out[i] = *v;
    }
  } else {
    return tl::unexpected(json::invalid_type(value, "struct HitRect"));
  }
  return HitRect{out[0], out[1], out[2], out[3]};
}

Args::Result<std::vector<HitRect>> Args::hit_rects(std::string_view key) const {
  return read<std::vector<HitRect>>(key, [](const Json& v) -> tl::expected<std::vector<HitRect>, std::string> {
    // One bad item fails the whole list, with the text of the first mismatch and no index. An
    // empty array is valid and gives an empty list.
    if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<HitRect> rects;
    rects.reserve(v.size());
    for (const auto& item : v) {
      auto rect = decode_hit_rect(item);
      if (!rect) return tl::unexpected(rect.error());
      rects.push_back(*rect);
    }
    return rects;
  });
}

}  // namespace duz::core::commands
