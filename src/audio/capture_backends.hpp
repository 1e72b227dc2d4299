#pragma once
// The three platform backends of capture, handed to the capture engine as one bundle so
// that the engine can run on scripted fakes in tests. audio/linux/ builds the real set.
#include <memory>

#include "audio/capture_layer.hpp"
#include "audio/effects.hpp"
#include "audio/raw_capture.hpp"

namespace duz::audio {

struct CaptureBackends {
  std::shared_ptr<CaptureLayer> shared;         // shared-mode streams and the device list
  std::shared_ptr<RawCaptureBackend> raw;       // the hardware device behind a source
  std::shared_ptr<CaptureEffectsSource> effects;  // what the sound server does to a source
};

}  // namespace duz::audio
