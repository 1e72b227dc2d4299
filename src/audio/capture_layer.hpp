#pragma once
// The shared-mode audio input layer as the capture code sees it: devices named by their
// description, each device's default input configuration, and input streams that call a
// sink once per captured buffer on the layer's own capture thread. The Linux layer sits on
// the PulseAudio client (audio/linux/); tests use a scripted fake.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "audio/capture_error.hpp"
#include "util/clock.hpp"

namespace duz::audio {

// The sample formats a layer can describe; the capture code accepts F32, I16 and U16.
enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16 };
std::string_view sample_format_name(SampleFormat format);  // "F32", "I16", ...
std::size_t sample_format_bytes(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::uint32_t> buffer_frames;  // none: the layer's default
  bool operator==(const StreamConfig&) const = default;
};

// A device's default input configuration.
struct DeviceInputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

// A capture endpoint as the layer hands it out.
class LayerDevice {
 public:
  virtual ~LayerDevice() = default;
  // The description's name: what settings store, what the tray shows.
  virtual tl::expected<std::string, LayerError> description_name() const = 0;
  // False for devices without a capture data flow (outputs, and monitors of outputs).
  virtual bool supports_input() const = 0;
  virtual tl::expected<DeviceInputConfig, LayerError> default_input_config() const = 0;
};
using LayerDeviceHandle = std::shared_ptr<const LayerDevice>;

// Where one buffer was captured: the monotonic instant of its first frame.
struct StreamBufferInfo {
  Instant capture;
};

// The receiver of a stream's buffers and failures; the layer owns it and calls it on its
// capture thread only. `data` holds `samples` interleaved samples of the stream's format.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void on_data(const void* data, std::size_t samples, const StreamBufferInfo& info) = 0;
  virtual void on_error(const LayerError& error) = 0;
};

// A built input stream. Destroying it stops capture, ends the layer's thread and releases
// the sink with its state.
class LayerStream {
 public:
  virtual ~LayerStream() = default;
  virtual tl::expected<void, LayerError> play() = 0;
};

// The device side of the layer (listing, default device): what enumeration needs.
class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // The system's default capture device, or none.
  virtual std::optional<LayerDeviceHandle> default_input_device() = 0;
  // Every device the layer knows, in its order (inputs and others). May fail, and may throw
  // when the device set changes while the list is built.
  virtual tl::expected<std::vector<LayerDeviceHandle>, LayerError> devices() = 0;
};

class CaptureLayer : public DeviceEnumerator {
 public:
  virtual tl::expected<std::unique_ptr<LayerStream>, LayerError> build_input_stream(
      const LayerDevice& device, const StreamConfig& config, SampleFormat format, std::unique_ptr<CaptureSink> sink) = 0;
};

}  // namespace duz::audio
