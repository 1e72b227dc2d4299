/*
 * Tests the log lines that describe the effects active on a capture endpoint. A fake source
 * supplies endpoints, a default endpoint and effects keyed by endpoint name, or an error in their
 * place. Each test calls log_capture_effects and compares the captured lines in full, so wording
 * and order are part of what is checked.
 */
#include <gtest/gtest.h>

#include "audio/effects.hpp"
#include "fake_capture.hpp"
#include "util/log.hpp"

namespace duz::audio {
namespace {

// Keeps only messages logged under the effects target, in logging order, so records from other
// code cannot disturb the exact comparisons.
std::vector<std::string> lines(const log::ScopedLogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.target == kEffectsTarget) out.push_back(r.message);
  }
  return out;
}

// One header line with the count is followed by one line per effect. A type without a known name
// is shown as <vendor-specific>, and its id still tells which module it is.
TEST(CaptureEffects, AKnownEffectAndAVendorOneGiveThreeLines) {
  fake::FakeEffectsSource source;
  source.endpoints = {CaptureEndpoint{"Desk Mic", "", false, 0, 0, ""}};
  source.effects["Desk Mic"] = std::vector<EndpointEffect>{{"echo-cancel", "echo-cancel@desk_mic", true, true},
                                                          {"module-ladspa", "module-ladspa@rnnoise", false, false}};
  log::ScopedLogCapture logs;
  log_capture_effects(source, "Desk Mic");
  EXPECT_EQ(lines(logs), (std::vector<std::string>{
                             "capture effects: device=Desk Mic (configured) count=2",
                             "capture effect: acoustic echo cancellation state=ON settable=true id=echo-cancel@desk_mic",
                             "capture effect: <vendor-specific> state=off settable=false id=module-ladspa@rnnoise",
                         }));
}

// Asking for "default" and asking for a name that is not found take the same route and give the
// same line, which names the endpoint actually used. No effects are scripted for it, hence count=0
// and no further lines.
TEST(CaptureEffects, TheDefaultDeviceAndAMissingOneBothSayTheyFellBack) {
  fake::FakeEffectsSource source;
  source.default_endpoint = CaptureEndpoint{"Built-in Audio", "", false, 0, 0, ""};
  for (const char* device : {"default", "Gone Mic"}) {
    log::ScopedLogCapture logs;
    log_capture_effects(source, device);
    EXPECT_EQ(lines(logs),
              std::vector<std::string>{"capture effects: device=Built-in Audio (fell back to the default endpoint) count=0"})
        << device;
  }
}

TEST(CaptureEffects, FailuresAreOneUnavailableLine) {
  fake::FakeEffectsSource source;
  source.directory_error = "Connection refused";
  log::ScopedLogCapture logs;
  log_capture_effects(source, "default");
  // The directory is opened first, so its error must go before the second call can reach the
  // effects of the default endpoint. Only the directory error gets the "device enumerator
  // unavailable" prefix.
  source.directory_error.reset();
  source.effects["Fake Microphone"] = tl::unexpected(std::string("could not read the module list: Timeout"));
  log_capture_effects(source, "default");
  EXPECT_EQ(lines(logs), (std::vector<std::string>{
                             "capture effects unavailable: device enumerator unavailable: Connection refused",
                             "capture effects unavailable: could not read the module list: Timeout",
                         }));
}

TEST(CaptureEffects, KnownTypesHaveNames) {
  EXPECT_EQ(capture_effect_type_name("noise-suppression"), "noise suppression");
  EXPECT_EQ(capture_effect_type_name("gain-control"), "automatic gain control");
  EXPECT_EQ(capture_effect_type_name("beamforming"), "beamforming");
  // An unknown type gives nullopt, not a substitute text.
  EXPECT_EQ(capture_effect_type_name("remap"), std::nullopt);
}

}  // namespace
}  // namespace duz::audio
