#pragma once
// Stand-in for the WAV encoder (replaced by the real module at merge).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace duz::audio {

// 16 kHz mono 16-bit PCM WAV with a 44-byte header.
tl::expected<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const float> samples);

}  // namespace duz::audio
