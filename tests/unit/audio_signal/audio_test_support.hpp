#pragma once
// Helpers shared by the audio signal tests: a scripted voice detector, signal generators and
// a reader for 16-bit PCM WAV files (fixtures and the replay tool's output).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/vad.hpp"

namespace duz::audio::testing {

// Answers the scripted results frame by frame, then `after` for every later frame; keeps the
// levels and the last frame it was asked about.
class ScriptedVoiceDetector final : public VoiceDetector {
 public:
  explicit ScriptedVoiceDetector(std::vector<int> script = {}, int after = 0)
      : script_(std::move(script)), after_(after) {}

  // {{count, result}, ...}: `count` frames answering `result`.
  static ScriptedVoiceDetector runs(std::initializer_list<std::pair<int, int>> runs, int after = 0) {
    std::vector<int> script;
    for (auto [count, result] : runs) script.insert(script.end(), static_cast<std::size_t>(count), result);
    return ScriptedVoiceDetector(std::move(script), after);
  }

  int classify(std::span<const std::int16_t> frame, VadAggressiveness level) override {
    levels.push_back(level);
    last_frame.assign(frame.begin(), frame.end());
    const std::size_t i = calls++;
    return i < script_.size() ? script_[i] : after_;
  }

  std::size_t calls = 0;
  std::vector<VadAggressiveness> levels;
  std::vector<std::int16_t> last_frame;

 private:
  std::vector<int> script_;
  int after_;
};

inline constexpr double kTau = 6.283185307179586;

inline std::vector<float> sine(double hz, double amplitude, std::size_t n, double rate = 16000.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(amplitude * std::sin(kTau * hz * static_cast<double>(i) / rate));
  return out;
}

// Deterministic white noise of the given peak amplitude.
inline std::vector<float> noise(std::size_t n, float amplitude, std::uint32_t seed = 12345) {
  std::vector<float> out(n);
  std::uint32_t state = seed;
  for (auto& x : out) {
    state = state * 1664525u + 1013904223u;
    x = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

inline void append(std::vector<float>& to, const std::vector<float>& from) { to.insert(to.end(), from.begin(), from.end()); }

struct WavData {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::vector<float> samples;  // interleaved, scaled by 1/32768
};

inline std::optional<WavData> parse_wav(const std::vector<std::uint8_t>& b) {
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24));
  };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return std::nullopt;
  WavData out;
  std::uint16_t bits = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = u32(at + 4);
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
      out.channels = u16(at + 10);
      out.rate = u32(at + 12);
      bits = u16(at + 22);
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      if (bits != 16) return std::nullopt;
      const std::size_t end = std::min<std::size_t>(b.size(), at + 8 + size);
      for (std::size_t i = at + 8; i + 1 < end; i += 2) out.samples.push_back(static_cast<std::int16_t>(u16(i)) / 32768.0f);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace duz::audio::testing
