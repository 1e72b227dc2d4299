#pragma once
// The neighbouring subsystems the core calls, registered once in the managed-state store by
// `run` and found there by type (`app->state<Neighbours>()`). A member that is null belongs to
// a subsystem not built into this program yet; `unbuilt_neighbours()` fills every member with
// a stand-in whose operations answer "not available in this build" and whose threads return
// at once.
#include <memory>

#include "core/services/account.hpp"
#include "core/services/audio.hpp"
#include "core/services/desktop.hpp"
#include "core/services/frontend.hpp"
#include "core/services/settings.hpp"
#include "core/services/sound.hpp"
#include "core/services/transcription.hpp"

namespace duz::core::services {

struct Neighbours {
  std::shared_ptr<AudioService> audio;
  std::shared_ptr<TranscriptionService> transcription;
  std::shared_ptr<DesktopService> desktop;
  std::shared_ptr<AccountService> account;
  std::shared_ptr<FrontendService> frontend;
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<SoundService> sound;
};

// Stand-ins for every neighbour; `run` starts with these and main.cpp replaces the members
// whose subsystem is built.
Neighbours unbuilt_neighbours();

}  // namespace duz::core::services
