#pragma once
// Raw capture on ALSA: the hardware device behind the chosen PulseAudio source, opened
// directly so that the sound server's processing is bypassed. Opening never waits: a device
// the sound server holds fails at once, so the engine falls back to the shared path.
#include <memory>
#include <string>
#include <vector>

#include "audio/raw_capture.hpp"

namespace duz::audio::linux {

struct AlsaRawOptions {
  // Sample formats to try, most wanted first (ALSA names); the first the device has wins.
  std::vector<std::string> formats{"S32_LE", "FLOAT_LE", "S24_3LE", "S16_LE"};
  // Ask for real-time scheduling on the capture thread.
  bool realtime = true;
};

std::shared_ptr<RawCaptureBackend> make_alsa_raw_backend(AlsaRawOptions options = {});

// Opens an ALSA PCM by name for capture without the source lookup (for tools and tests).
tl::expected<std::unique_ptr<RawDevice>, OsError> open_alsa_capture(const CaptureEndpoint& endpoint,
                                                                    const AlsaRawOptions& options);

}  // namespace duz::audio::linux
