// The confirmation sound: the embedded click played on PulseAudio's default sink.
//
// The test build reads DUZIVUROVERI_TEST_SOUND once, when the program is wired: "count" puts a
// counter in place of the player (nothing is played); the bridge request
// {"host":"hook","name":"sound"} answers {"plays": <count>}. Any other non-empty value is
// refused with an error in the log and changes nothing.
#include <atomic>
#include <cstdlib>

#include "desktop/linux/pulse_sound_player.hpp"
#include "desktop/sound.hpp"
#include "wiring/wiring.hpp"

#if DUZ_TEST_HOOKS
#include "framework/test_hooks.hpp"
#include "util/log.hpp"
#endif

namespace duz::wiring {

namespace {

#if DUZ_TEST_HOOKS
class CountedSound final : public core::services::SoundService {
 public:
  void play_injection_notify() override { plays_.fetch_add(1); }
  int plays() const { return plays_.load(); }

 private:
  std::atomic<int> plays_{0};
};

// The counter when the switch asks for it.
std::shared_ptr<core::services::SoundService> test_sound() {
  const char* choice = std::getenv("DUZIVUROVERI_TEST_SOUND");
  if (!choice || !*choice) return nullptr;
  if (std::string_view(choice) != "count") {
    DUZ_ERROR(desktop::kSoundLogTarget, "test sound `{}` is not known (the choice is count); the player stays", choice);
    return nullptr;
  }
  auto counted = std::make_shared<CountedSound>();
  framework::register_test_hook("sound", [counted](const json::Json&) -> tl::expected<json::Json, std::string> {
    return json::Json{{"plays", counted->plays()}};
  });
  return counted;
}
#endif

}  // namespace

void wire_sound(core::RunOptions& options) {
#if DUZ_TEST_HOOKS
  if (auto counted = test_sound()) {
    options.neighbours.sound = std::move(counted);
    return;
  }
#endif
  options.neighbours.sound = std::make_shared<desktop::NotifySound>(desktop::linux::make_pulse_sound_player());
}

}  // namespace duz::wiring
