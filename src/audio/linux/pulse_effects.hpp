#pragma once
// What PulseAudio does to a source: the filter sources between the chosen source and the
// hardware (echo cancellation with its noise suppression and gain control, and any other
// filter module), read from the sources' drivers and their modules' arguments.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/effects.hpp"
#include "audio/linux/pulse_sources.hpp"

namespace duz::audio::linux {

// The processing of one source of the chain (none for a plain or remapping source).
std::vector<EndpointEffect> effects_of_source(const PulseSource& source, const std::vector<PulseModule>& modules);

// "k=v k2='a b'" → pairs, as the server parses module arguments.
std::vector<std::pair<std::string, std::string>> parse_module_arguments(std::string_view text);

std::shared_ptr<CaptureEffectsSource> make_pulse_effects_source();

}  // namespace duz::audio::linux
