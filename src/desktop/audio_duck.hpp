#pragma once
// Lowering other audio while the user dictates: `duck` turns the default output down to 30 %
// of each channel's level and keeps the old levels (and which output it was) in AppState;
// `restore` writes them back to that same output, even after the default output changed and
// above 100 %. One mutex serialises every duck and restore, so two starts racing each other
// can never save the already lowered level as the one to restore.
#include <memory>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "core/app_state.hpp"
#include "core/services/desktop.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::desktop {

using core::services::DuckedVolume;

inline constexpr double kDuckFactor = 0.3;

// The sound server's output volume; every call opens its own connection.
class VolumeControl {
 public:
  virtual ~VolumeControl() = default;
  // The default output's name and channel volumes, or the server's error text.
  virtual tl::expected<DuckedVolume, std::string> default_output_volume() = 0;
  // Writes the channel volumes to the named output.
  virtual tl::expected<void, std::string> set_output_volume(const DuckedVolume& volume) = 0;
};

// Each channel scaled by the duck factor (rounded), so the balance stays.
DuckedVolume lowered(const DuckedVolume& volume);

class AudioDuck {
 public:
  explicit AudioDuck(std::shared_ptr<VolumeControl> control) : control_(std::move(control)) {}
  // Does nothing while a level is saved. Failures are logged.
  void duck(core::SharedAppState& state);
  // Does nothing (and opens no connection) without a saved level. Failures are logged; the
  // saved level is forgotten either way.
  void restore(core::SharedAppState& state);

 private:
  std::shared_ptr<VolumeControl> control_;
  RecoveringMutex<std::monostate> serial_{"audio duck"};
};

}  // namespace duz::desktop
