#pragma once
// The confirmation sound's player on PulseAudio: one short-lived playback stream on the default
// sink per play, on a connection of its own that never spawns a sound server.
#include <memory>

#include "desktop/sound.hpp"

namespace duz::desktop::linux {

std::shared_ptr<SoundPlayer> make_pulse_sound_player();

}  // namespace duz::desktop::linux
