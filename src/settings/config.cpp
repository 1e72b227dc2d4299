/*
 * Turns the settings record into JSON and back, cleans up its hotkey and device texts, and loads
 * and saves it through the shared key-value store. Stored data goes through config_from_stored,
 * which drops values it cannot read, while command arguments go through config_from_argument,
 * which refuses them with an error text. Both end in read_field, whose case numbers must follow
 * the order of kConfigKeys. A save normalises the record, checks a newly chosen device, writes the
 * file and only then changes the start-at-login registration, so a refused device leaves both
 * store and registration untouched.
 */
#include "settings/config.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/unicode.hpp"

namespace duz::settings {

using json::Json;

// The wording depends on the count: two names give "`local` or `cloud`", three give "one of `ptt`,
// `vad`, `toggle`".
std::string expected_variants(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no variants";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

// Both "cloud" and {"cloud": null} give the name "cloud". A name that is returned is one of
// `names`, and read_enum relies on this when it dereferences the result of from_wire_name
// unchecked.
tl::expected<std::string, std::string> read_variant_name(const Json& value, const std::string_view* names,
                                                         std::size_t count) {
  auto known = [&](const std::string& name) -> tl::expected<std::string, std::string> {
    if (std::find(names, names + count, name) != names + count) return name;
    return tl::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected_variants(names, count)));
  };
  if (value.is_string()) return known(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return tl::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto member = value.begin();
    // The name is checked before the value, so {"x": 5} is reported as an unknown variant and not
    // as a wrong value type.
    auto name = known(member.key());
    if (!name) return name;
    if (!member.value().is_null()) return tl::unexpected(json::invalid_type(member.value(), "unit"));
    return name;
  }
  return tl::unexpected(json::invalid_type(value, "string or map"));
}

AppConfig default_config() { return AppConfig{}; }

// The key texts must be spelled as in kConfigKeys: save_config stores them under these names and
// config_from_stored looks them up by that table.
Json config_to_json(const AppConfig& c) {
  Json o = Json::object();
  o["language"] = c.language;
  o["hotkey"] = c.hotkey;
  o["auto_paste"] = c.auto_paste;
  o["auto_start"] = c.auto_start;
  o["input_device"] = c.input_device;
  o["transcription_mode"] = wire_name(c.transcription_mode);
  o["local_model"] = c.local_model;
  o["openai_model"] = c.openai_model;
  o["detection_preset"] = wire_name(c.detection_preset);
  o["trigger_mode"] = wire_name(c.trigger_mode);
  o["provider"] = wire_name(c.provider);
  o["warm_mic"] = c.warm_mic;
  o["raw_capture"] = c.raw_capture;
  o["update_channel"] = wire_name(c.update_channel);
  return o;
}

namespace {

// Field `index` (wire order) of the record, read from a JSON value with the record's types.
tl::expected<void, std::string> read_field(AppConfig& c, std::size_t index, const Json& v) {
  // These helpers assign only after the value has been read, so a failed read leaves the record as
  // it was.
  auto text = [&](std::string& field) -> tl::expected<void, std::string> {
    auto r = json::read_string(v);
    if (!r) return tl::unexpected(r.error());
    field = std::move(*r);
    return {};
  };
  auto flag = [&](bool& field) -> tl::expected<void, std::string> {
    auto r = json::read_bool(v);
    if (!r) return tl::unexpected(r.error());
    field = *r;
    return {};
  };
  // decltype of the parameter is a reference type; decay_t strips it to the plain enumeration,
  // which selects the table of wire names.
  auto variant = [&](auto& field) -> tl::expected<void, std::string> {
    auto r = read_enum<std::decay_t<decltype(field)>>(v);
    if (!r) return tl::unexpected(r.error());
    field = *r;
    return {};
  };
  // The numbers are positions in kConfigKeys. A key inserted or moved there needs the same change
  // here, or values land in the wrong fields; an index without a case is accepted and changes
  // nothing.
  switch (index) {
    case 0: return text(c.language);
    case 1: return text(c.hotkey);
    case 2: return flag(c.auto_paste);
    case 3: return flag(c.auto_start);
    case 4: return text(c.input_device);
    case 5: return variant(c.transcription_mode);
    case 6: return text(c.local_model);
    case 7: return text(c.openai_model);
    case 8: return variant(c.detection_preset);
    case 9: return variant(c.trigger_mode);
    case 10: return variant(c.provider);
    case 11: return flag(c.warm_mic);
    case 12: return flag(c.raw_capture);
    case 13: return variant(c.update_channel);
    default: return {};
  }
}

// The first ten keys must be given to set_config; the last four default.
constexpr std::size_t kRequiredKeys = 10;

// The position found here is the index that read_field expects; nothing means the name is not a
// setting.
std::optional<std::size_t> key_index(std::string_view name) {
  auto it = std::find(kConfigKeys.begin(), kConfigKeys.end(), name);
  if (it == kConfigKeys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kConfigKeys.begin());
}

constexpr std::string_view kRecordName = "struct AppConfig";

// Values are read before missing keys are looked for, so {"hotkey": 5} reports the wrong type of
// hotkey and not the missing language. Missing keys are then reported in wire order, the first one
// only.
tl::expected<AppConfig, std::string> config_from_object(const Json& object) {
  std::vector<std::string> names;
  names.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  // Sorting decides which error is reported when several values are bad: with both hotkey and
  // auto_paste wrong, auto_paste is named, whatever order the caller wrote them in.
  std::sort(names.begin(), names.end());  // byte order: char_traits<char> compares as unsigned

  AppConfig config;
  std::array<bool, kConfigKeys.size()> present{};
  for (const auto& name : names) {
    auto index = key_index(name);
    // An unknown name is skipped without a look at its value.
    if (!index) continue;
    auto read = read_field(config, *index, object.at(name));
    if (!read) return tl::unexpected(read.error());
    present[*index] = true;
  }
  for (std::size_t i = 0; i < kRequiredKeys; ++i) {
    if (!present[i]) return tl::unexpected(fmt::format("missing field `{}`", kConfigKeys[i]));
  }
  return config;
}

// Position decides the field. Nine elements fail at index 9 with "invalid length 9, expected
// struct AppConfig with 14 elements"; twelve are enough, and raw_capture and update_channel keep
// their defaults.
tl::expected<AppConfig, std::string> config_from_array(const Json& array) {
  AppConfig config;
  const std::size_t count = array.size();
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
    if (i >= count) {
      if (i < kRequiredKeys) {
        return tl::unexpected(fmt::format("invalid length {}, expected {} with {} elements", i, kRecordName,
                                          kConfigKeys.size()));
      }
      break;
    }
    auto read = read_field(config, i, array[i]);
    if (!read) return tl::unexpected(read.error());
  }
  // Surplus elements are counted only after the first 14 have been read, so a bad value among
  // those is reported first.
  if (count > kConfigKeys.size()) {
    return tl::unexpected(fmt::format("invalid length {}, expected fewer elements in array", count));
  }
  return config;
}

// Start-at-login that cannot be reached: every question answers why.
class UnavailableAutostart final : public AutostartService {
 public:
  // Keeps the text of the failed set-up, so that a later save can answer with the real cause.
  explicit UnavailableAutostart(std::string reason) : reason_(std::move(reason)) {}
  tl::expected<bool, std::string> is_enabled() override { return tl::unexpected(reason_); }
  tl::expected<void, std::string> enable() override { return tl::unexpected(reason_); }
  tl::expected<void, std::string> disable() override { return tl::unexpected(reason_); }

 private:
  std::string reason_;
};

// The cast is needed because isxdigit is undefined for negative values, which a plain char holding
// a non-ASCII byte can have.
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Each key stands alone: one bad value costs only its own setting. The hotkey and device are
// normalised after reading, so older spellings in the file come out in the current form.
AppConfig config_from_stored(const Json& object) {
  AppConfig config;
  if (!object.is_object()) return config;
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
    // Skipped because the field is given a fixed value below, whatever the file says.
    if (kConfigKeys[i] == "transcription_mode") continue;
    auto it = object.find(kConfigKeys[i]);
    if (it == object.end()) continue;
    AppConfig candidate = config;
    // A value that does not read leaves the field at its default.
    if (read_field(candidate, i, *it)) config = std::move(candidate);
  }
  config.hotkey = normalize_hotkey(config.hotkey);
  config.input_device = normalize_input_device(config.input_device);
  config.transcription_mode = TranscriptionMode::Cloud;  // this build transcribes in the cloud only
  return config;
}

// The text is trimmed but compared with case: " AltGr " matches, "altgr" does not.
bool is_right_alt_alias(std::string_view text) {
  static constexpr std::array<std::string_view, 5> aliases{"AltGr", "Alt+Right", "AltRight", "RightAlt", "AltGraph"};
  auto t = unicode::trim(text);
  return std::find(aliases.begin(), aliases.end(), t) != aliases.end();
}

bool is_ctrl_win_alias(std::string_view text) {
  static constexpr std::array<std::string_view, 4> aliases{"Ctrl+Win", "Ctrl+Meta", "Control+Win", "Control+Meta"};
  auto t = unicode::trim(text);
  return std::find(aliases.begin(), aliases.end(), t) != aliases.end();
}

// The Right Alt test comes first so that such a chord survives push-to-talk. "F9" becomes
// "Ctrl+Win" with Ptt but stays "F9" with Vad or Toggle.
std::string effective_hotkey(std::string_view configured, TriggerMode mode) {
  if (is_right_alt_alias(configured)) return std::string(configured);
  if (mode == TriggerMode::Ptt || is_ctrl_win_alias(configured)) return "Ctrl+Win";
  return std::string(configured);
}

// Gives each alias group one spelling: " RightAlt " becomes "AltRight" and "Control+Meta" becomes
// "Ctrl+Win". Both results are aliases of their own group, so normalising twice changes nothing
// more. Other chords are only trimmed, not checked.
std::string normalize_hotkey(std::string_view text) {
  // The former default chords of earlier versions now mean the default chord.
  static constexpr std::array<std::string_view, 4> former_defaults{
      "CmdOrCtrl+Shift+Space", "CmdOrControl+Shift+Space", "CommandOrCtrl+Shift+Space",
      "CommandOrControl+Shift+Space"};
  auto t = unicode::trim(text);
  if (t.empty()) return "Ctrl+Win";
  if (is_right_alt_alias(t)) return "AltRight";
  if (is_ctrl_win_alias(t)) return "Ctrl+Win";
  if (std::find(former_defaults.begin(), former_defaults.end(), t) != former_defaults.end()) return "Ctrl+Win";
  return std::string(t);
}

// Empty text, "communications" and 64 hexadecimal digits all become "default"; a name of 63 such
// digits would be kept.
std::string normalize_input_device(std::string_view text) {
  auto t = unicode::trim(text);
  // A 64-digit hexadecimal name is an endpoint identifier, not a device name the user chose.
  bool endpoint_id = t.size() == 64 && std::all_of(t.begin(), t.end(), is_hex_digit);
  if (t.empty() || t == "communications" || endpoint_id) return "default";
  return std::string(t);
}

tl::expected<std::shared_ptr<KeyValueStore>, std::string> open_config_store() { return open_store(kConfigFileName); }

ConfigContext default_config_context(CaptureDeviceLister capture_devices) {
  ConfigContext context;
  // Opening is left to each load or save, so a store that cannot be opened is reported by that
  // call and building the context still succeeds.
  context.open_store = [] { return open_config_store(); };
  auto autostart = default_autostart();
  context.autostart = autostart ? *autostart : std::make_shared<UnavailableAutostart>(autostart.error());
  context.capture_devices = std::move(capture_devices);
  return context;
}

// Reads the store's memory, which is filled from disk at the first opening, so a later outside
// edit shows only after a reload. The only failure is a store that does not open.
tl::expected<AppConfig, std::string> load_config(const ConfigContext& context) {
  auto store = context.open_store();
  if (!store) return tl::unexpected(store.error());
  return config_from_stored((*store)->snapshot());
}

std::string ConfigSaveError::display() const {
  if (kind == Kind::DeviceUnavailable) return fmt::format("Input device '{}' is not available", detail);
  return detail;
}

// The order matters: old values are read before they are overwritten, the device is checked before
// anything is set, and the registration is touched only once the file is written.
tl::expected<void, ConfigSaveError> save_config(const ConfigContext& context, const AppConfig& config) {
  auto opened = context.open_store();
  if (!opened) return tl::unexpected(ConfigSaveError::other(opened.error()));
  KeyValueStore& store = **opened;

  AppConfig normalised = config;
  normalised.hotkey = normalize_hotkey(config.hotkey);
  normalised.input_device = normalize_input_device(config.input_device);

  // The stored name is normalised too, so an old spelling of the same choice does not count as a
  // change of device.
  auto stored_device = store.get("input_device");
  std::string previous_device =
      stored_device && stored_device->is_string() ? normalize_input_device(stored_device->get<std::string>()) : "default";
  auto stored_auto_start = store.get("auto_start");
  // Needed later as the fallback when the registration cannot be queried; the writes below replace
  // the stored value, so it must be taken here.
  bool previous_auto_start = stored_auto_start && stored_auto_start->is_boolean() ? stored_auto_start->get<bool>() : false;

  // Only a newly chosen device is checked. Otherwise an unplugged microphone that is already
  // stored would block saving every other setting. "default" needs no match, and without a lister
  // the check is skipped.
  if (normalised.input_device != previous_device && normalised.input_device != "default" && context.capture_devices) {
    // A list that cannot be read lets the save through: the device may simply be busy.
    if (auto devices = context.capture_devices()) {
      if (std::find(devices->begin(), devices->end(), normalised.input_device) == devices->end()) {
        return tl::unexpected(ConfigSaveError::device_unavailable(normalised.input_device));
      }
    }
  }

  Json values = config_to_json(normalised);
  // Keys are set one by one instead of replacing the object, which is what keeps the file's other
  // keys.
  for (auto it = values.begin(); it != values.end(); ++it) store.set(it.key(), it.value());
  store.remove("api_key");  // keys once stored in clear in this file go on every save
  if (auto saved = store.save(); !saved) return tl::unexpected(ConfigSaveError::other(saved.error()));

  if (!context.autostart) return tl::unexpected(ConfigSaveError::other("start at login is not available"));
  auto synced = sync_autostart(*context.autostart, normalised.auto_start);
  if (!synced) {
    auto registered = context.autostart->is_enabled();
    // If the registration cannot be queried either, the value stored before this save is taken as
    // the one in force. For example, with false stored and true wanted, false is put back.
    bool in_force = registered ? *registered : previous_auto_start;
    // Equal values mean the file already tells the truth despite the error, so no second write is
    // made.
    if (in_force != normalised.auto_start) {
      store.set("auto_start", in_force);
      // A failure here is only logged, because the caller is to receive the registration error
      // that caused it.
      if (auto resaved = store.save(); !resaved) {
        DUZ_WARN(kConfigLogTarget, "save_config: could not put auto_start back: {}", resaved.error());
      }
    }
    return tl::unexpected(ConfigSaveError::other(synced.error()));
  }
  return {};
}

// Only the shape is chosen here; either reader stops at its first error. The result is not
// normalised yet, as save_config does that.
tl::expected<AppConfig, std::string> config_from_argument(const Json& value) {
  if (value.is_object()) return config_from_object(value);
  if (value.is_array()) return config_from_array(value);
  return tl::unexpected(json::invalid_type(value, kRecordName));
}

tl::expected<Json, std::string> get_config_command(const ConfigContext& context) {
  auto config = load_config(context);
  if (!config) return tl::unexpected(config.error());
  return config_to_json(*config);
}

// Bad arguments are refused before the store is opened. Errors from saving are passed on without
// the "invalid args" prefix.
tl::expected<Json, std::string> set_config_command(const ConfigContext& context, const Json& config) {
  auto record = config_from_argument(config);
  if (!record) {
    return tl::unexpected(fmt::format("invalid args `config` for command `set_config`: {}", record.error()));
  }
  auto saved = save_config(context, *record);
  if (!saved) return tl::unexpected(saved.error().display());
  return Json(nullptr);
}

}  // namespace duz::settings
