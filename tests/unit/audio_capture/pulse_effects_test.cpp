/*
 * Tests how PulseAudio's view of a source is turned into what capture needs: module arguments into
 * pairs, an owning module into a list of effects, and a chosen source into a hardware endpoint.
 * The inputs are plain structs built by small helpers, so no sound server is involved. The effect
 * tests go through one helper that gives the source and its module the same number and compares
 * the results in order.
 */
#include <gtest/gtest.h>

#include "audio/linux/pulse_effects.hpp"

namespace duz::audio::linux {
namespace {

TEST(ModuleArguments, ParseLikeTheServer) {
  using Args = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_module_arguments(""), Args{});
  // Repeated spaces separate like one, either kind of quote keeps the spaces inside it, a
  // backslash lets a quote stand within quotes, and a bare word becomes a key with an empty value.
  EXPECT_EQ(parse_module_arguments("a=1  b='x y' c=\"p \\\"q\\\"\" d"),
            (Args{{"a", "1"}, {"b", "x y"}, {"c", "p \"q\""}, {"d", ""}}));
}

PulseSource source(const char* driver, std::map<std::string, std::string> props = {}) {
  PulseSource s;
  s.name = "src";
  s.driver = driver;
  // The same number as the module that effects() passes in, which ties the source to the argument
  // string under test.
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
  // The module is named module-echo-cancel for any source passed in, so tests of other drivers
  // show that the source's own driver decides what is reported.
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
  // Without an aec_method, all three effects are reported as on.
  EXPECT_EQ(effects(ec, "source_master=mic"),
            (V{{"echo-cancel", true}, {"noise-suppression", true}, {"gain-control", true}}));
  // Both "off" and "0" read as false. Beamforming is listed here because the arguments name it;
  // the default list above does not contain it.
  EXPECT_EQ(effects(ec, "aec_method=webrtc aec_args='noise_suppression=off analog_gain_control=0 beamforming=1'"),
            (V{{"echo-cancel", true}, {"noise-suppression", false}, {"gain-control", false}, {"beamforming", true}}));
  EXPECT_EQ(effects(ec, "aec_method=speex aec_args=\"agc=0\""),
            (V{{"echo-cancel", true}, {"noise-suppression", true}, {"gain-control", false}}));
  // The null method processes nothing, so echo cancellation is listed as off and the other effects
  // are left out.
  EXPECT_EQ(effects(ec, "aec_method=null"), (V{{"echo-cancel", false}}));
}

TEST(SourceEffects, OtherFiltersAreVendorEffectsButRemappingIsNone) {
  using V = std::vector<Effect>;
  // The effect type is the driver name without its ".c" ending.
  EXPECT_EQ(effects(source("module-virtual-source.c", {{"device.class", "filter"}}), ""),
            (V{{"module-virtual-source", true}}));
  // The device class is "filter" here as well, so the class alone is not enough: remapping is
  // excluded by its driver.
  EXPECT_EQ(effects(source("module-remap-source.c", {{"device.class", "filter"}}), ""), V{});
  EXPECT_EQ(effects(source("module-alsa-card.c", {{"device.class", "sound"}}), ""), V{});
}

TEST(AlsaDeviceOf, PrefersTheHardwareNumbers) {
  // Card and device numbers win over device.string, which is used only when they are missing.
  // Another device API gives an empty address, and so does a card that is not a number, rather
  // than "hw:x1,0".
  EXPECT_EQ(alsa_device_of(source("x", {{"device.api", "alsa"}, {"alsa.card", "1"}, {"alsa.device", "0"},
                                        {"device.string", "front:1"}})),
            "hw:1,0");
  EXPECT_EQ(alsa_device_of(source("x", {{"device.api", "alsa"}, {"device.string", "front:1"}})), "front:1");
  EXPECT_EQ(alsa_device_of(source("x", {{"device.api", "bluez"}, {"device.string", "aa:bb"}})), "");
  EXPECT_EQ(alsa_device_of(source("x", {{"device.api", "alsa"}, {"alsa.card", "x1"}, {"alsa.device", "0"}})), "");
}

PulseSource named(std::string name, std::string description, std::map<std::string, std::string> props,
                  std::uint32_t rate = 48000, std::uint8_t channels = 1, bool monitor = false) {
  PulseSource s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.properties = std::move(props);
  s.rate = rate;
  s.channels = channels;
  s.monitor = monitor;
  return s;
}

// Raw capture opens the hardware behind a source: a filter source (echo cancellation, a noise
// filter, a remapping) is followed down its masters to the ALSA source beneath it, whose rate
// and channels the hardware runs at; the name stays the chosen source's.
TEST(EndpointOf, FollowsEachFilterToTheHardwareBeneathIt) {
  const std::map<std::string, std::string> filter{{"device.class", "filter"}};
  // Copies the filter properties and adds the master, which is given by source name and not by
  // description.
  auto over = [&](const char* master) {
    auto props = filter;
    props["device.master_device"] = master;
    return props;
  };
  PulseSources all;
  all.sources = {
      named("alsa_input.usb", "USB Mic", {{"device.api", "alsa"}, {"alsa.card", "1"}, {"alsa.device", "0"}}, 48000, 2),
      named("ec_mic", "Echo-Cancelled USB Mic", over("alsa_input.usb"), 32000, 1),
      named("denoised", "Denoised Echo-Cancelled Mic", over("ec_mic"), 48000, 1),
      // The monitor of an ALSA output carries the output's card: it is no capture hardware.
      named("alsa_output.pci.monitor", "Monitor of Speakers",
            {{"device.api", "alsa"}, {"alsa.card", "0"}, {"alsa.device", "0"}}, 44100, 2, true),
      named("remap_monitor", "Remapped Monitor", over("alsa_output.pci.monitor"), 44100, 1),
      named("loop_a", "Loop A", over("loop_b")),
      named("loop_b", "Loop B", over("loop_a")),
      named("dangling", "Dangling Filter", over("gone")),
      named("plain_filter", "Filter Without Master", filter, 16000, 1),
  };
  struct Case {
    // Index into all.sources, so a source inserted there shifts the cases after it.
    std::size_t source;
    CaptureEndpoint expected;
  };
  // Source 2 goes through source 1 to source 0 and takes its 48000 Hz and 2 channels, not the
  // 32000 Hz and 1 channel in between. Where no hardware is found (a monitor, a loop, a missing or
  // unnamed master) the address is empty and the source keeps its own rate and channels. The loop
  // case also shows that the walk ends when masters point at each other.
  const std::vector<Case> cases{
      {0, {"USB Mic", "hw:1,0", false, 48000, 2, "alsa_input.usb"}},
      {1, {"Echo-Cancelled USB Mic", "hw:1,0", false, 48000, 2, "ec_mic"}},
      {2, {"Denoised Echo-Cancelled Mic", "hw:1,0", false, 48000, 2, "denoised"}},
      {3, {"Monitor of Speakers", "", false, 44100, 2, "alsa_output.pci.monitor"}},
      {4, {"Remapped Monitor", "", false, 44100, 1, "remap_monitor"}},
      {5, {"Loop A", "", false, 48000, 1, "loop_a"}},
      {7, {"Dangling Filter", "", false, 48000, 1, "dangling"}},
      {8, {"Filter Without Master", "", false, 16000, 1, "plain_filter"}},
  };
  for (const auto& c : cases) {
    const CaptureEndpoint got = endpoint_of(all, all.sources[c.source]);
    SCOPED_TRACE(c.expected.id);
    EXPECT_EQ(got.name, c.expected.name);
    EXPECT_EQ(got.address, c.expected.address);
    // False in each case: a match is a matter for the lookup by name, not for this conversion.
    EXPECT_EQ(got.matched, c.expected.matched);
    EXPECT_EQ(got.sample_rate, c.expected.sample_rate);
    EXPECT_EQ(got.channels, c.expected.channels);
    EXPECT_EQ(got.id, c.expected.id);
  }
}

}  // namespace
}  // namespace duz::audio::linux
