#include "audio/wav.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace duz::audio {
namespace {

// Writes a RIFF/WAVE file the way a streaming writer does: the header goes first with both
// sizes zero, the samples follow, and finishing patches the two sizes in.
class Pcm16Writer {
 public:
  Pcm16Writer(std::uint16_t channels, std::uint32_t sample_rate, std::size_t expected_samples) {
    bytes_.reserve(kWavHeaderBytes + 2 * expected_samples);
    put_tag("RIFF");
    put_u32(0);
    put_tag("WAVE");
    put_tag("fmt ");
    put_u32(16);
    put_u16(1);  // integer PCM
    put_u16(channels);
    put_u32(sample_rate);
    put_u32(sample_rate * 2u * channels);
    put_u16(static_cast<std::uint16_t>(2u * channels));
    put_u16(16);
    put_tag("data");
    put_u32(0);
  }

  void write_sample(float x) { put_u16(static_cast<std::uint16_t>(pcm16_from_f32(x))); }

  tl::expected<std::vector<std::uint8_t>, std::string> finish() && {
    const std::size_t data = bytes_.size() - kWavHeaderBytes;
    if (data > std::numeric_limits<std::uint32_t>::max() - 36u) {
      return tl::unexpected(fmt::format("WAV data of {} bytes does not fit a RIFF file", data));
    }
    patch_u32(4, static_cast<std::uint32_t>(36 + data));
    patch_u32(40, static_cast<std::uint32_t>(data));
    return std::move(bytes_);
  }

 private:
  void put_tag(const char (&tag)[5]) { bytes_.insert(bytes_.end(), tag, tag + 4); }
  void put_u16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void put_u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
  }
  void patch_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::int16_t pcm16_from_f32(float x) {
  if (std::isnan(x)) return 0;
  float v = x * 32767.0f;
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  return static_cast<std::int16_t>(std::round(v));
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_pcm16_wav(std::span<const float> interleaved,
                                                                       std::uint16_t channels,
                                                                       std::uint32_t sample_rate) {
  if (channels == 0 || sample_rate == 0) {
    return tl::unexpected(fmt::format("invalid WAV format: {} channel(s) at {} Hz", channels, sample_rate));
  }
  if (static_cast<std::uint64_t>(sample_rate) * 2u * channels > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(fmt::format("invalid WAV format: byte rate of {} channel(s) at {} Hz overflows",
                                      channels, sample_rate));
  }
  // Refuse before building gigabytes that could never be labelled correctly.
  if (interleaved.size() > (std::numeric_limits<std::uint32_t>::max() - 36u) / 2u) {
    return tl::unexpected(fmt::format("WAV data of {} samples does not fit a RIFF file", interleaved.size()));
  }
  Pcm16Writer writer(channels, sample_rate, interleaved.size());
  for (float x : interleaved) writer.write_sample(x);
  return std::move(writer).finish();
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const float> samples) {
  return encode_pcm16_wav(samples, 1, kWavSampleRate);
}

}  // namespace duz::audio
