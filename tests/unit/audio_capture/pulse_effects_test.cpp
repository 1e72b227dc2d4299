#include <gtest/gtest.h>

#include "audio/linux/pulse_effects.hpp"

namespace duz::audio::linux {
namespace {

TEST(ModuleArguments, ParseLikeTheServer) {
  using Args = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_module_arguments(""), Args{});
  EXPECT_EQ(parse_module_arguments("a=1  b='x y' c=\"p \\\"q\\\"\" d"),
            (Args{{"a", "1"}, {"b", "x y"}, {"c", "p \"q\""}, {"d", ""}}));
}

PulseSource source(const char* driver, std::map<std::string, std::string> props = {}) {
  PulseSource s;
  s.name = "src";
  s.driver = driver;
  s.owner_module = 7;
  s.properties = std::move(props);
  return s;
}

struct Effect {
  std::string type;
  bool on;
  bool operator==(const Effect&) const = default;
};

std::vector<Effect> effects(const PulseSource& s, const std::string& argument) {
  std::vector<Effect> out;
  for (const auto& e : effects_of_source(s, {PulseModule{7, "module-echo-cancel", argument}})) {
    EXPECT_FALSE(e.settable);
    EXPECT_EQ(e.id, e.type + "@src");
    out.push_back({e.type, e.state_on});
  }
  return out;
}

TEST(SourceEffects, TheEchoCancellerReportsWhatItsMethodDoes) {
  const auto ec = source("module-echo-cancel.c");
  using V = std::vector<Effect>;
  EXPECT_EQ(effects(ec, "source_master=mic"),
            (V{{"echo-cancel", true}, {"noise-suppression", true}, {"gain-control", true}}));
  EXPECT_EQ(effects(ec, "aec_method=webrtc aec_args='noise_suppression=off analog_gain_control=0 beamforming=1'"),
            (V{{"echo-cancel", true}, {"noise-suppression", false}, {"gain-control", false}, {"beamforming", true}}));
  EXPECT_EQ(effects(ec, "aec_method=speex aec_args=\"agc=0\""),
            (V{{"echo-cancel", true}, {"noise-suppression", true}, {"gain-control", false}}));
  EXPECT_EQ(effects(ec, "aec_method=null"), (V{{"echo-cancel", false}}));
}

TEST(SourceEffects, OtherFiltersAreVendorEffectsButRemappingIsNone) {
  using V = std::vector<Effect>;
  EXPECT_EQ(effects(source("module-virtual-source.c", {{"device.class", "filter"}}), ""),
            (V{{"module-virtual-source", true}}));
  EXPECT_EQ(effects(source("module-remap-source.c", {{"device.class", "filter"}}), ""), V{});
  EXPECT_EQ(effects(source("module-alsa-card.c", {{"device.class", "sound"}}), ""), V{});
}

TEST(AlsaDeviceOf, PrefersTheHardwareNumbers) {
  EXPECT_EQ(alsa_device_of(source("x", {{"device.api", "alsa"}, {"alsa.card", "1"}, {"alsa.device", "0"},
                                        {"device.string", "front:1"}})),
            "hw:1,0");
  EXPECT_EQ(alsa_device_of(source("x", {{"device.api", "alsa"}, {"device.string", "front:1"}})), "front:1");
  EXPECT_EQ(alsa_device_of(source("x", {{"device.api", "bluez"}, {"device.string", "aa:bb"}})), "");
  EXPECT_EQ(alsa_device_of(source("x", {{"device.api", "alsa"}, {"alsa.card", "x1"}, {"alsa.device", "0"}})), "");
}

}  // namespace
}  // namespace duz::audio::linux
