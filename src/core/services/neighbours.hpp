#pragma once
// The neighbouring subsystems the core calls, registered once in the managed-state store by
// `run` and found there by type (`app->state<Neighbours>()`). The program's composition root
// (src/wiring/) sets every member; tests set fakes (tests/fakes/core).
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

}  // namespace duz::core::services
