#pragma once
// The confirmation sound of a delivered text: a short two-tone click synthesised by the
// compiler into an in-memory RIFF/WAVE file (PCM, mono, 22050 Hz, 16-bit, 23616 samples: a
// click of 20 ms starting at 65 ms, silence around it), played from memory on the default
// output without making the caller wait. The platform's player sits behind SoundPlayer;
// linux/pulse_sound_player.hpp is the PulseAudio one.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/services/sound.hpp"

namespace duz::desktop {

inline constexpr std::string_view kSoundLogTarget = "vozozivorize_dod::sound";

inline constexpr std::uint32_t kNotifyRate = 22050;
inline constexpr std::size_t kNotifySamples = 23616;
inline constexpr std::size_t kWavHeaderBytes = 44;

// The embedded file.
std::span<const std::uint8_t> injection_notify_wav();

// 16-bit PCM samples and their layout, as a WAV file's "fmt " and "data" chunks give them.
struct PcmClip {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::span<const std::uint8_t> samples;  // little-endian 16-bit, interleaved
};
// The clip of a RIFF/WAVE file of 16-bit PCM, or why it is not one.
tl::expected<PcmClip, std::string> parse_pcm16_wav(std::span<const std::uint8_t> wav);

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Plays the clip on the default output and returns when it has been played out, or why it
  // could not be. Blocking.
  virtual tl::expected<void, std::string> play(const PcmClip& clip) = 0;
};

// The core's sound neighbour: each play runs on `run_off_thread` (the blocking pool unless a
// test gives another); a failure is logged as "injection notify sound failed to play"
// (warning, vozozivorize_dod::sound).
class NotifySound final : public core::services::SoundService {
 public:
  using Executor = std::function<void(std::function<void()>)>;
  explicit NotifySound(std::shared_ptr<SoundPlayer> player, Executor run_off_thread = {});
  void play_injection_notify() override;

 private:
  std::shared_ptr<SoundPlayer> player_;
  Executor run_off_thread_;
};

}  // namespace duz::desktop
