#pragma once
// The confirmation sound the core plays when a session's text has been typed.
// Tests use tests/fakes/core/fake_neighbours.hpp.
namespace duz::core::services {

class SoundService {
 public:
  virtual ~SoundService() = default;
  // Starts the sound on the default output and returns at once; a failure to play is logged
  // by the service ("injection notify sound failed to play", target vozozivorize_dod::sound).
  virtual void play_injection_notify() = 0;
};

}  // namespace duz::core::services
