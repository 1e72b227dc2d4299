/*
 * Lowers the default output's volume and later puts the saved levels back. The optional in
 * AppState is both the saved value and the mark that a duck is in force. The serial lock spans a
 * whole duck or restore, while the AppState lock is held only for single statements and never
 * across a volume call.
 */
#include "desktop/audio_duck.hpp"

#include <cmath>

#include "core/log_targets.hpp"
#include "util/log.hpp"

namespace duz::desktop {

using core::kAudioDuckLogTarget;
namespace sites = core::sites;

DuckedVolume lowered(const DuckedVolume& volume) {
  DuckedVolume out{volume.sink, {}};
  // Channels 1000 and 506 become 300 and 152 (151.8 rounded).
  for (auto v : volume.channels) out.channels.push_back(static_cast<std::uint32_t>(std::lround(v * kDuckFactor)));
  return out;
}

void AudioDuck::duck(core::SharedAppState& state) {
  auto serial = serial_.lock(kAudioDuckLogTarget, "duck");
  if (state.lock(sites::kDuckGuard)->ducked_volume) return;
  auto current = control_->default_output_volume();
  if (!current) {
    DUZ_WARN(kAudioDuckLogTarget, "audio duck skipped: {}", current.error());
    return;
  }
  if (auto set = control_->set_output_volume(lowered(*current)); !set) {
    DUZ_WARN(kAudioDuckLogTarget, "audio duck: could not lower volume: {}", set.error());
    return;
  }
  // Stored only after the lowering succeeded, so a failed duck leaves restore nothing to write.
  state.lock(sites::kDuckCommit)->ducked_volume = std::move(*current);
}

void AudioDuck::restore(core::SharedAppState& state) {
  auto serial = serial_.lock(kAudioDuckLogTarget, "restore");
  std::optional<DuckedVolume> saved;
  // The swap empties the slot before the write, so the next duck can save afresh whatever the
  // write's outcome.
  saved.swap(state.lock(sites::kDuckRestore)->ducked_volume);
  if (!saved) return;
  if (auto set = control_->set_output_volume(*saved); !set) {
    DUZ_WARN(kAudioDuckLogTarget, "audio duck: could not restore volume: {}", set.error());
  }
}

}  // namespace duz::desktop
