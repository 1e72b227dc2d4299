/*
 * Gathers this platform's three capture backends into one set; each call builds fresh objects, and
 * the ALSA options are moved through.
 */
#include "audio/linux/capture_backends.hpp"

#include "audio/linux/pulse_effects.hpp"
#include "audio/linux/pulse_layer.hpp"

namespace duz::audio::linux {

CaptureBackends make_capture_backends(AlsaRawOptions raw_options) {
  return CaptureBackends{std::make_shared<PulseCaptureLayer>(), make_alsa_raw_backend(std::move(raw_options)),
                         make_pulse_effects_source()};
}

}  // namespace duz::audio::linux
