/*
 * Finds the capture device a setting names and lists the names a user can choose from.
 * find_input_device resolves a name to a device, its default configuration and a new probe slot,
 * which is what opening a stream needs. enumerate_capture_devices collects names and turns
 * exceptions into an error text; start_device_enumeration runs it on a detached thread. A
 * process-wide flag lets one such background listing run at a time.
 */
#include "audio/devices.hpp"

#include <exception>
#include <thread>

#include "util/log.hpp"

namespace duz::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
  }
  return "F32";
}

// Gives the 24-bit formats 3 bytes, so they count as packed, not as padded to 4.
std::size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
    case SampleFormat::DsdU8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::DsdU16: return 2;
    case SampleFormat::I24:
    case SampleFormat::U24: return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

// An empty name and "default" both mean the system's default; the comparison is case-sensitive.
bool is_default_device_name(std::string_view name) { return name.empty() || name == "default"; }

tl::expected<CaptureDevice, CaptureError> find_input_device(DeviceEnumerator& layer, std::string_view name) {
  LayerDeviceHandle device;
  if (is_default_device_name(name)) {
    auto found = layer.default_input_device();
    // Covers both an absent result and a null handle inside a present one.
    if (!found || !*found) return tl::unexpected(CaptureError{std::string(kNoInputDeviceText), CaptureErrorKind::DeviceUnavailable});
    device = *found;
  } else {
    auto list = layer.devices();
    if (!list) return tl::unexpected(map_layer_error(list.error()));
    for (const auto& candidate : *list) {
      if (!candidate || !candidate->supports_input()) continue;
      auto candidate_name = candidate->description_name();
      // The first input with exactly this name wins when several share it. A device whose name
      // cannot be read is passed over and does not fail the search.
      if (candidate_name && *candidate_name == name) {
        device = candidate;
        break;
      }
    }
    if (!device) {
      return tl::unexpected(CaptureError{fmt::format("Device '{}' not found", name), CaptureErrorKind::DeviceUnavailable});
    }
  }
  // Matters for the default device, which has not been checked yet; a device found by name already
  // passed this test in the loop.
  if (!device->supports_input()) {
    return tl::unexpected(map_layer_error(
        LayerError{LayerErrorCategory::OperationNotSupported, std::string("Device does not support input")}));
  }
  auto config = device->default_input_config();
  if (!config) return tl::unexpected(map_layer_error(config.error()));
  // The level is tested first so that the device is not asked for its name when the line would not
  // be logged.
  if (log::enabled(log::Level::Info, kCaptureTarget)) {
    DUZ_INFO(kCaptureTarget, "Audio capture device: {}, sample_rate: {}, channels: {}, sample_format: {}",
             input_device_name(*device).value_or("unknown"), config->sample_rate, config->channels,
             sample_format_name(config->sample_format));
  }
  // The rate, channels and format are the device's own defaults, and no buffer size is requested,
  // which leaves it to the layer.
  return CaptureDevice{device, StreamConfig{config->sample_rate, config->channels, std::nullopt}, new_probe_slot(),
                       config->sample_format};
}

std::optional<std::string> input_device_name(const LayerDevice& device) {
  auto name = device.description_name();
  if (!name) return std::nullopt;
  return *name;
}

tl::expected<std::vector<std::string>, std::string> enumerate_capture_devices(DeviceEnumerator& layer) {
  // devices() may throw when the device set changes during the listing. Catching it here matters
  // because an exception leaving the enumeration thread would end the process.
  try {
    auto list = layer.devices();
    if (!list) return tl::unexpected(list.error().text());
    std::vector<std::string> names;
    for (const auto& device : *list) {
      if (!device || !device->supports_input()) continue;
      auto name = device->description_name();
      // A device without a readable name is left out, since a user could not select it by name.
      if (name) names.push_back(std::move(*name));
    }
    return names;
  } catch (const std::exception& e) {
    DUZ_WARN(kCaptureTarget, "{}: {}", kEnumerationPanickedText, e.what());
  } catch (...) {
    DUZ_WARN(kCaptureTarget, "{}: {}", kEnumerationPanickedText, "non-string panic payload");
  }
  // Reached only after one of the handlers above; the normal paths have returned.
  return tl::unexpected(std::string(kEnumerationPanickedText));
}

std::atomic<bool>& enumeration_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

bool start_device_enumeration(std::shared_ptr<DeviceEnumerator> layer,
                              std::function<void(std::vector<std::string>)> on_list) {
  // The exchange sets the flag and reads its old value in one step, so of two callers at once only
  // one sees false and goes on. The other returns false, and its callback is never run.
  if (enumeration_busy().exchange(true)) return false;
  try {
    // The thread is detached and may outlive the caller, so it holds its own share of the layer
    // and owns the callback.
    std::thread([layer = std::move(layer), on_list = std::move(on_list)]() mutable {
      auto list = enumerate_capture_devices(*layer);
      // Cleared before the callback runs, so on_list may itself start another enumeration, and a
      // slow callback does not block one.
      enumeration_busy().store(false, std::memory_order_release);
      // on_list runs on this thread, not the caller's. When the listing failed it is not called,
      // although the start was reported as true.
      if (list && on_list) on_list(std::move(*list));
    }).detach();
  } catch (const std::system_error& e) {
    DUZ_WARN(kCaptureTarget, "could not start the device enumeration thread: {}", e.what());
    // No thread exists to clear the flag in this case; left set, it would refuse every later
    // enumeration.
    enumeration_busy().store(false, std::memory_order_release);
    return false;
  }
  return true;
}

}  // namespace duz::audio
