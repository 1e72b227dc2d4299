#pragma once
// The voice-activity detector behind a small interface: the WebRTC detector (one instance per
// calling thread, made lazily and remade when the wanted aggressiveness changes) in the
// program, a scripted fake in tests.
#include <cstdint>
#include <span>
#include <string_view>

namespace duz::audio {

inline constexpr std::string_view kVadLogTarget = "vozozivorize_dod::audio::vad";
inline constexpr int kVadSampleRate = 16000;
inline constexpr std::size_t kVadFrame = 480;  // 30 ms at 16 kHz

enum class VadAggressiveness : std::uint8_t { Quality = 0, Aggressive = 1, VeryAggressive = 2 };

std::string_view debug_name(VadAggressiveness level);
// The detector's mode number for a level: Quality 0, Aggressive 2, VeryAggressive 3.
int vad_mode(VadAggressiveness level);

class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  // Judges one 30 ms frame of 16-bit samples at 16 kHz: 1 voiced, 0 not voiced, −1 error.
  virtual int classify(std::span<const std::int16_t> frame, VadAggressiveness level) = 0;
};

// The WebRTC detector. Shared by every caller: the detector state itself lives per thread.
VoiceDetector& webrtc_voice_detector();

// How many WebRTC detector instances this process has made (for tests of the per-thread rule).
std::uint64_t webrtc_detectors_made();

}  // namespace duz::audio
