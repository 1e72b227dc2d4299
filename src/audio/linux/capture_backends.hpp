#pragma once
// The capture backends of this platform: PulseAudio for the shared path, the device list
// and the effects report; ALSA for raw capture.
#include "audio/capture_backends.hpp"
#include "audio/linux/alsa_raw.hpp"

namespace duz::audio::linux {

CaptureBackends make_capture_backends(AlsaRawOptions raw_options = {});

}  // namespace duz::audio::linux
