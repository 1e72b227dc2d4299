#pragma once
// In-memory WAV files: 16-bit integer PCM, RIFF/WAVE with one "fmt " and one "data" chunk.
// Every utterance leaves the program as `encode_wav` bytes (16 kHz mono); the general form
// serves the developer tools, which write other rates and channel counts.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace duz::audio {

inline constexpr std::uint32_t kWavSampleRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;

// One float sample as a 16-bit PCM value: x × 32767, clamped to −32768..32767, rounded half
// away from zero; not-a-number gives 0.
std::int16_t pcm16_from_f32(float x);

// The utterance file: 16000 Hz, mono, 16-bit; 44 + 2N bytes.
tl::expected<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const float> samples);

// Interleaved samples as a 16-bit PCM file of `channels` channels at `sample_rate`. Fails when
// the format is empty (no channel, rate 0) or the data would not fit the 32-bit sizes.
tl::expected<std::vector<std::uint8_t>, std::string> encode_pcm16_wav(std::span<const float> interleaved,
                                                                       std::uint16_t channels,
                                                                       std::uint32_t sample_rate);

// A 16-bit integer PCM file read back: its samples interleaved as floats (v / 32768), its rate
// and channel count. Chunks other than "fmt " and "data" are skipped; a data chunk that claims
// more than the file holds is read to the end of the file. Other encodings are refused.
struct DecodedWav {
  std::vector<float> interleaved;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
tl::expected<DecodedWav, std::string> decode_pcm16_wav(std::span<const std::uint8_t> bytes);

}  // namespace duz::audio
