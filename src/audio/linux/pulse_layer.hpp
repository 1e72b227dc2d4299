#pragma once
// The shared-mode audio input layer on the PulseAudio client: sources by description
// (monitors of outputs are not inputs), record streams at the source's own rate and
// channels with a fragment of about 10 ms, each on a main-loop thread of its own.
#include <chrono>
#include <memory>

#include "audio/capture_layer.hpp"
#include "util/clock.hpp"

namespace duz::audio::linux {

inline constexpr std::chrono::milliseconds kPulseFragment{10};

class PulseCaptureLayer final : public CaptureLayer {
 public:
  // Capture instants are read from `clock` (the monotonic clock in the program).
  explicit PulseCaptureLayer(std::shared_ptr<Clock> clock = system_clock());

  std::optional<LayerDeviceHandle> default_input_device() override;
  tl::expected<std::vector<LayerDeviceHandle>, LayerError> devices() override;
  tl::expected<std::unique_ptr<LayerStream>, LayerError> build_input_stream(const LayerDevice& device,
                                                                            const StreamConfig& config,
                                                                            SampleFormat format,
                                                                            std::unique_ptr<CaptureSink> sink) override;

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace duz::audio::linux
