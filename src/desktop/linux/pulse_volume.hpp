#pragma once
// The output volume on the PulseAudio server (also PipeWire's): the default sink's channel
// volumes, read and written over a fresh connection per call with the connection's deadlines.
#include <memory>

#include "desktop/audio_duck.hpp"

namespace duz::desktop::linux {

std::shared_ptr<VolumeControl> make_pulse_volume_control();

}  // namespace duz::desktop::linux
