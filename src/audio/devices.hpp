#pragma once
// Finding the microphone to open by its name and listing the microphones the user can pick.
// "default" or an empty name means the system's default capture device.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "audio/capture_error.hpp"
#include "audio/capture_layer.hpp"
#include "audio/health.hpp"

namespace duz::audio {

inline constexpr std::string_view kNoInputDeviceText =
    "No input device found. Check that a microphone is connected and that the sound server is running.";
inline constexpr std::string_view kEnumerationPanickedText =
    "audio device enumeration panicked (device changed mid-enumeration)";

// What find_input_device returns: the device, the configuration to open it with, a fresh
// probe slot for this opening and the device's sample format.
struct CaptureDevice {
  LayerDeviceHandle device;
  StreamConfig config;
  ProbeSlotHandle probe_slot;
  SampleFormat sample_format = SampleFormat::F32;
};

bool is_default_device_name(std::string_view name);

tl::expected<CaptureDevice, CaptureError> find_input_device(DeviceEnumerator& layer, std::string_view name);

// The device's name, or none when its description cannot be read.
std::optional<std::string> input_device_name(const LayerDevice& device);

// The names of the input devices in the layer's order (duplicates kept), or an error text.
tl::expected<std::vector<std::string>, std::string> enumerate_capture_devices(DeviceEnumerator& layer);

// True while a device-enumeration thread runs (ENUMERATION_BUSY).
std::atomic<bool>& enumeration_busy();

// Starts one unnamed enumeration thread unless one is running; answers whether it started.
// On success the thread hands the list to `on_list` (the caller posts it to the main
// thread); on error it drops the text silently. The busy flag is cleared before either.
bool start_device_enumeration(std::shared_ptr<DeviceEnumerator> layer,
                              std::function<void(std::vector<std::string>)> on_list);

}  // namespace duz::audio
