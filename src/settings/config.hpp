#pragma once
// The settings record `AppConfig`, its five enumerations, the store file "config.json" that
// holds it, and the two configuration commands. Reading never fails on content: a missing key,
// a value of another JSON type or an unknown name takes that key's default, and a missing or
// damaged file reads as all defaults. The file never holds secrets (they live in the
// credential store).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "settings/autostart.hpp"
#include "settings/config_store.hpp"
#include "util/json.hpp"

namespace duz::settings {

inline constexpr std::string_view kConfigLogTarget = "vozozivorize_dod::config";
inline constexpr std::string_view kConfigFileName = "config.json";

enum class TranscriptionMode : std::uint8_t { Local = 0, Cloud = 1 };
enum class DetectionPreset : std::uint8_t { Fast = 0, Balanced = 1, Accurate = 2, Noisy = 3 };
enum class TriggerMode : std::uint8_t { Ptt = 0, Vad = 1, Toggle = 2 };
enum class Provider : std::uint8_t { Openai = 0, Groq = 1, Together = 2 };
enum class UpdateChannel : std::uint8_t { Stable = 0, Nightly = 1 };

// Wire names (the JSON texts in the file and the commands) and debug names (what log lines
// print), indexed by the enumeration's value.
template <typename E>
struct EnumNames;
template <>
struct EnumNames<TranscriptionMode> {
  static constexpr std::array<std::string_view, 2> wire{"local", "cloud"};
  static constexpr std::array<std::string_view, 2> debug{"Local", "Cloud"};
};
template <>
struct EnumNames<DetectionPreset> {
  static constexpr std::array<std::string_view, 4> wire{"fast", "balanced", "accurate", "noisy"};
  static constexpr std::array<std::string_view, 4> debug{"Fast", "Balanced", "Accurate", "Noisy"};
};
template <>
struct EnumNames<TriggerMode> {
  static constexpr std::array<std::string_view, 3> wire{"ptt", "vad", "toggle"};
  static constexpr std::array<std::string_view, 3> debug{"Ptt", "Vad", "Toggle"};
};
template <>
struct EnumNames<Provider> {
  static constexpr std::array<std::string_view, 3> wire{"openai", "groq", "together"};
  static constexpr std::array<std::string_view, 3> debug{"Openai", "Groq", "Together"};
};
template <>
struct EnumNames<UpdateChannel> {
  static constexpr std::array<std::string_view, 2> wire{"stable", "nightly"};
  static constexpr std::array<std::string_view, 2> debug{"Stable", "Nightly"};
};

template <typename E>
constexpr std::string_view wire_name(E value) {
  return EnumNames<E>::wire[static_cast<std::size_t>(value)];
}
template <typename E>
constexpr std::string_view debug_name(E value) {
  return EnumNames<E>::debug[static_cast<std::size_t>(value)];
}
// The value whose wire name is exactly `name` (case-sensitive).
template <typename E>
std::optional<E> from_wire_name(std::string_view name) {
  const auto& names = EnumNames<E>::wire;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The list of wire names as a mismatch text words it: "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(const std::string_view* names, std::size_t count);

// An enumeration in its JSON form: a string holding a wire name, or an object with exactly one
// member named by a wire name whose value is null. The error is the reader's mismatch text
// ("unknown variant `x`, expected one of ...", "invalid type: ..., expected string or map",
// "invalid value: map, expected map with a single key", "invalid type: ..., expected unit").
tl::expected<std::string, std::string> read_variant_name(const json::Json& value,
                                                         const std::string_view* names, std::size_t count);
template <typename E>
tl::expected<E, std::string> read_enum(const json::Json& value) {
  const auto& names = EnumNames<E>::wire;
  auto name = read_variant_name(value, names.data(), names.size());
  if (!name) return tl::unexpected(name.error());
  return *from_wire_name<E>(*name);
}

struct AppConfig {
  std::string language = "pt";  // "" means automatic detection
  std::string hotkey = "Ctrl+Win";
  bool auto_paste = true;
  bool auto_start = false;
  std::string input_device = "default";
  TranscriptionMode transcription_mode = TranscriptionMode::Cloud;
  std::string local_model = "base.en";
  std::string openai_model = "gpt-4o-mini-transcribe";
  DetectionPreset detection_preset = DetectionPreset::Balanced;
  TriggerMode trigger_mode = TriggerMode::Ptt;
  Provider provider = Provider::Openai;
  bool warm_mic = false;
  bool raw_capture = true;
  UpdateChannel update_channel = UpdateChannel::Stable;

  bool operator==(const AppConfig&) const = default;
};

// The 14 keys in wire order (the order of get_config's members, of set_config's positional
// form and of save_config's writes).
inline constexpr std::array<std::string_view, 14> kConfigKeys{
    "language",         "hotkey",       "auto_paste", "auto_start",  "input_device",
    "transcription_mode", "local_model", "openai_model", "detection_preset", "trigger_mode",
    "provider",         "warm_mic",     "raw_capture", "update_channel"};

AppConfig default_config();

// The record as one JSON object of its 14 keys in wire order.
json::Json config_to_json(const AppConfig& config);

// The record a store object reads as (the rules of load_config; transcription_mode is always
// cloud). Anything that is not an object reads as all defaults.
AppConfig config_from_stored(const json::Json& object);

// Hotkey aliases of the two chords that have keyboard hooks of their own (trimmed, exact).
bool is_right_alt_alias(std::string_view text);
bool is_ctrl_win_alias(std::string_view text);
// The chord actually listened on: a Right Alt alias as configured (untrimmed); "Ctrl+Win" for a
// Ctrl+Win alias and for any chord in push-to-talk mode (only the two hooks see a release);
// otherwise the configured text.
std::string effective_hotkey(std::string_view configured, TriggerMode mode);

std::string normalize_hotkey(std::string_view text);
std::string normalize_input_device(std::string_view text);

// The names of the active capture devices, or the enumeration's error text.
using CaptureDeviceLister = std::function<tl::expected<std::vector<std::string>, std::string>()>;
using StoreOpener = std::function<tl::expected<std::shared_ptr<KeyValueStore>, std::string>()>;

// What the configuration code needs of the application: its store file, the start-at-login
// registration and the capture device list.
struct ConfigContext {
  StoreOpener open_store;
  std::shared_ptr<AutostartService> autostart;
  CaptureDeviceLister capture_devices;
};

// The process's "config.json", its XDG autostart entry and the given device list. A context
// whose autostart registration cannot be built answers that failure from save_config.
ConfigContext default_config_context(CaptureDeviceLister capture_devices);

// Opens the store of the application folder's "config.json".
tl::expected<std::shared_ptr<KeyValueStore>, std::string> open_config_store();

tl::expected<AppConfig, std::string> load_config(const ConfigContext& context);

struct ConfigSaveError {
  enum class Kind { DeviceUnavailable, Other };
  Kind kind;
  std::string detail;  // the normalised device name, or the message

  static ConfigSaveError device_unavailable(std::string device) { return {Kind::DeviceUnavailable, std::move(device)}; }
  static ConfigSaveError other(std::string message) { return {Kind::Other, std::move(message)}; }
  // "Input device '{}' is not available", or the message unchanged.
  std::string display() const;
};

// Normalises and writes the record, keeps every other key of the file (except "api_key", which
// goes), saves the file, then brings the start-at-login registration in line. When that
// registration fails, "auto_start" is put back to the registration actually in force and the
// file saved again, so the file never claims a registration that did not happen.
tl::expected<void, ConfigSaveError> save_config(const ConfigContext& context, const AppConfig& config);

// The `config` argument of set_config turned into a record: an object of the record's keys
// (members taken in the byte order of their names, unknown names ignored) or an array of the
// values in wire order (10 to 14 of them). The error is the bare reason.
tl::expected<AppConfig, std::string> config_from_argument(const json::Json& value);

// Command bodies. get_config answers the 14 keys; set_config answers null or its error text,
// a refused argument worded "invalid args `config` for command `set_config`: {reason}".
tl::expected<json::Json, std::string> get_config_command(const ConfigContext& context);
tl::expected<json::Json, std::string> set_config_command(const ConfigContext& context, const json::Json& config);

}  // namespace duz::settings
