/*
 * Reports which sound processing PulseAudio applies to a capture source. A directory takes one
 * snapshot of sources and modules when opened; effects_of then walks from the chosen source
 * through its masters and joins what effects_of_source finds at each step. That function
 * recognises the echo canceller by its driver name and reads its settings from the owning module's
 * argument text, falling back to defaults for what is not given. Changes made on the server after
 * opening do not show until a new directory is opened.
 */
#include "audio/linux/pulse_effects.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace duz::audio::linux {

// One pass over the text, one pair per turn. For aec_method=webrtc aec_args="agc=0 denoise=1" it
// gives two pairs, the second value being agc=0 denoise=1, which can be parsed again by the same
// function. A word without an equals sign gets an empty value, and repeated keys are all kept in
// order.
std::vector<std::pair<std::string, std::string>> parse_module_arguments(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  };
  for (skip_space(); i < text.size(); skip_space()) {
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ' ') ++i;
    std::string key(text.substr(key_start, i - key_start));
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
        const char quote = text[i++];
        while (i < text.size() && text[i] != quote) {
          // A backslash inside quotes is dropped and the character after it taken literally, so an
          // escaped quote does not end the value.
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          value += text[i++];
        }
        // Steps over the closing quote; if the text ended first, the value is all that was left.
        if (i < text.size()) ++i;
      } else {
        while (i < text.size() && text[i] != ' ') value += text[i++];
      }
    }
    if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

namespace {

// An empty result means the word was not understood, which lets flag use its fallback instead of
// reading it as false.
std::optional<bool> parse_bool(std::string_view v) {
  for (auto yes : {"1", "y", "yes", "true", "on"}) {
    if (v == yes) return true;
  }
  for (auto no : {"0", "n", "no", "false", "off"}) {
    if (v == no) return false;
  }
  return std::nullopt;
}

// The first match wins when a key is repeated; an empty result means absent, which differs from a
// key given with an empty value.
std::optional<std::string> argument(const std::vector<std::pair<std::string, std::string>>& args, std::string_view key) {
  for (const auto& [k, v] : args) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// With fallback true, agc=0 gives false, while a missing agc and agc=maybe both give true.
bool flag(const std::vector<std::pair<std::string, std::string>>& args, std::string_view key, bool fallback) {
  auto v = argument(args, key);
  if (!v) return fallback;
  return parse_bool(*v).value_or(fallback);
}

std::string module_name_of(const std::string& driver) {
  // "module-echo-cancel.c" → "module-echo-cancel"
  return driver.size() > 2 && driver.ends_with(".c") ? driver.substr(0, driver.size() - 2) : driver;
}

}  // namespace

std::vector<EndpointEffect> effects_of_source(const PulseSource& source, const std::vector<PulseModule>& modules) {
  std::vector<EndpointEffect> out;
  const std::string module = module_name_of(source.driver);
  // The source name is part of the id, so the same effect on two filters of one chain gets two
  // ids.
  auto id = [&](std::string_view type) { return fmt::format("{}@{}", type, source.name); };
  if (module == "module-echo-cancel") {
    // Stays empty if the owning module is not in the list; the source is then reported with the
    // defaults, as a webrtc canceller.
    std::string args_text;
    for (const auto& m : modules) {
      if (m.index == source.owner_module) args_text = m.argument;
    }
    const auto args = parse_module_arguments(args_text);
    const std::string method = argument(args, "aec_method").value_or("webrtc");
    const auto aec_args = parse_module_arguments(argument(args, "aec_args").value_or(""));
    // Nothing here can be switched from the program: every effect is reported not settable.
    out.push_back({"echo-cancel", id("echo-cancel"), method != "null", false});
    if (method == "webrtc") {
      // The server's defaults for its WebRTC canceller.
      out.push_back({"noise-suppression", id("noise-suppression"), flag(aec_args, "noise_suppression", true), false});
      // One entry covers both kinds of gain control. With neither argument given this is true or
      // false, so on; analog_gain_control=0 alone turns it off, and adding digital_gain_control=1
      // turns it on again.
      const bool agc = flag(aec_args, "analog_gain_control", true) || flag(aec_args, "digital_gain_control", false);
      out.push_back({"gain-control", id("gain-control"), agc, false});
      // Listed just when enabled, unlike the effects above, which are also listed when off.
      if (flag(aec_args, "beamforming", false)) out.push_back({"beamforming", id("beamforming"), true, false});
    } else if (method == "speex") {
      out.push_back({"noise-suppression", id("noise-suppression"), flag(aec_args, "denoise", true), false});
      out.push_back({"gain-control", id("gain-control"), flag(aec_args, "agc", true), false});
    }
    return out;
  }
  auto cls = source.properties.find("device.class");
  const bool filter = cls != source.properties.end() && cls->second == "filter";
  // A remapping source only reorders channels; any other filter module processes the sound.
  if (filter && module != "module-remap-source") out.push_back({module, id(module), true, false});
  return out;
}

namespace {

// open must succeed before the other calls: it fills the source snapshot first, then reads the
// modules over the same connection. PulseEffectsSource hands out a directory after that has
// worked.
class PulseEffectsDirectory final : public EffectsDirectory {
 public:
  tl::expected<void, std::string> open() {
    if (auto opened = sources_.open(); !opened) return opened;
    auto modules = query_modules(*sources_.connection());
    if (!modules) return tl::unexpected(fmt::format("could not read the module list: {}", modules.error().text()));
    modules_ = std::move(*modules);
    return {};
  }
  tl::expected<std::vector<tl::expected<CaptureEndpoint, std::string>>, std::string> active_capture_endpoints() override {
    return sources_.active_capture_endpoints();
  }
  tl::expected<CaptureEndpoint, std::string> default_capture_endpoint() override {
    return sources_.default_capture_endpoint();
  }
  tl::expected<std::vector<EndpointEffect>, std::string> effects_of(const CaptureEndpoint& endpoint) override {
    std::vector<EndpointEffect> out;
    const PulseSources& snapshot = sources_.snapshot();
    auto chosen = std::find_if(snapshot.sources.begin(), snapshot.sources.end(),
                               [&](const PulseSource& s) { return s.name == endpoint.id; });
    // An endpoint missing from the snapshot gives an empty list, not an error, just like a source
    // without effects.
    if (chosen == snapshot.sources.end()) return out;
    // From the chosen source towards the hardware, through each filter's master.
    for (const PulseSource* source : master_chain(snapshot, *chosen)) {
      auto effects = effects_of_source(*source, modules_);
      out.insert(out.end(), effects.begin(), effects.end());
    }
    return out;
  }

 private:
  PulseEndpointDirectory sources_;
  std::vector<PulseModule> modules_;
};

class PulseEffectsSource final : public CaptureEffectsSource {
 public:
  tl::expected<std::unique_ptr<EffectsDirectory>, std::string> open_directory() override {
    auto directory = std::make_unique<PulseEffectsDirectory>();
    if (auto opened = directory->open(); !opened) return tl::unexpected(opened.error());
    return std::unique_ptr<EffectsDirectory>(std::move(directory));
  }
};

}  // namespace

std::shared_ptr<CaptureEffectsSource> make_pulse_effects_source() { return std::make_shared<PulseEffectsSource>(); }

}  // namespace duz::audio::linux
