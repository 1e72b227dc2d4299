/*
 * Converts float samples to 16-bit PCM WAV bytes in memory and reads such bytes back. Encoding
 * checks the format and the size first, then lets Pcm16Writer put down a header, the samples and
 * finally the two sizes. Decoding walks the chunks from byte 12, remembers the format when it
 * meets it and returns at the first data chunk. Failures come back as text in the expected value.
 */
#include "audio/wav.hpp"

#include <algorithm>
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
    // The expected count only sizes the buffer; the sizes in the header come from the bytes really
    // written.
    bytes_.reserve(kWavHeaderBytes + 2 * expected_samples);
    put_tag("RIFF");
    put_u32(0);
    put_tag("WAVE");
    put_tag("fmt ");
    put_u32(16);
    put_u16(1);  // integer PCM
    put_u16(channels);
    put_u32(sample_rate);
    // Bytes per second, 32000 for 16 kHz mono. The product is 32-bit, so encode_pcm16_wav rules
    // out an overflow before it makes a writer.
    put_u32(sample_rate * 2u * channels);
    put_u16(static_cast<std::uint16_t>(2u * channels));
    put_u16(16);
    put_tag("data");
    put_u32(0);
  }

  void write_sample(float x) { put_u16(static_cast<std::uint16_t>(pcm16_from_f32(x))); }

  // Callable only on an rvalue because it moves the buffer out, which leaves the writer spent.
  tl::expected<std::vector<std::uint8_t>, std::string> finish() && {
    const std::size_t data = bytes_.size() - kWavHeaderBytes;
    if (data > std::numeric_limits<std::uint32_t>::max() - 36u) {
      return tl::unexpected(fmt::format("WAV data of {} bytes does not fit a RIFF file", data));
    }
    // The RIFF size leaves out its own tag and size field, hence 44 − 8 = 36 plus the data.
    // Offsets 4 and 40 are where the constructor wrote its zero placeholders, so a change to the
    // header layout must move them too.
    patch_u32(4, static_cast<std::uint32_t>(36 + data));
    patch_u32(40, static_cast<std::uint32_t>(data));
    return std::move(bytes_);
  }

 private:
  // A four-letter literal is an array of five; the terminating zero is not written.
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
  // Not-a-number would pass both clamps below, since every comparison with it is false, and
  // converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  // Full scale is symmetric: 1.0 gives 32767 and −1.0 gives −32767, so −32768 comes only from
  // input below −1. For 0.5 the product 16383.5 rounds to 16384.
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
  // Widened to 64 bits so that the check itself cannot wrap.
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

namespace {

// Little-endian, with no bounds check: callers must know that four bytes exist at `at`. The casts
// come before the shifts because a byte promoted to int could overflow when shifted by 24.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// False when fewer than four bytes remain, so it can be asked of input of any length.
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
  return at + 4 <= b.size() && std::equal(tag, tag + 4, b.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

tl::expected<DecodedWav, std::string> decode_pcm16_wav(std::span<const std::uint8_t> bytes) {
  // A match at offset 8 also proves that the 12 header bytes exist. The RIFF size at offset 4 is
  // not consulted.
  if (!tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) return tl::unexpected(std::string("not a RIFF/WAVE file"));
  DecodedWav wav;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = read_u32(bytes, at + 4);
    const std::size_t body = at + 8;
    // A claimed size is cut to what the buffer holds, so the reads below stay inside it.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
    if (tag_at(bytes, at, "fmt ")) {
      if (available < 16) return tl::unexpected(std::string("the fmt chunk is too short"));
      const std::uint16_t encoding = read_u16(bytes, body);
      wav.channels = read_u16(bytes, body + 2);
      wav.sample_rate = read_u32(bytes, body + 4);
      const std::uint16_t bits = read_u16(bytes, body + 14);
      if ((encoding != 1 && encoding != 0xFFFE) || bits != 16) {
        return tl::unexpected(fmt::format("only 16-bit integer PCM is read (format {}, {} bits)", encoding, bits));
      }
      if (wav.channels == 0 || wav.sample_rate == 0) return tl::unexpected(std::string("the format is empty"));
      have_format = true;
    } else if (tag_at(bytes, at, "data")) {
      if (!have_format) return tl::unexpected(std::string("the data chunk comes before the fmt chunk"));
      // An odd last byte is half a sample and is dropped.
      const std::size_t count = available / 2;
      wav.interleaved.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        // Reading divides by 32768 while writing multiplies by 32767, so a round trip is slightly
        // quieter: 1.0 comes back as about 0.99997.
        wav.interleaved.push_back(static_cast<float>(static_cast<std::int16_t>(read_u16(bytes, body + 2 * i))) /
                                  32768.0f);
      }
      return wav;
    }
    // Chunks are padded to an even length, and the pad byte is not part of the size: a 5-byte
    // chunk advances by 8 + 5 + 1. Each pass moves at least 8 bytes, so the loop ends.
    at = body + available + (available % 2);
  }
  return tl::unexpected(std::string(have_format ? "the file has no data chunk" : "the file has no fmt chunk"));
}

}  // namespace duz::audio
