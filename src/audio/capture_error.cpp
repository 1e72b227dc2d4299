/*
 * Turns a failure of the audio layer into the CaptureError that capture code passes on.
 * map_layer_error looks the error's category up twice: once for a text, used when the layer sent
 * no message, and once for the kind that decides how the user is told. Both lookups are plain
 * switches, and nothing here keeps state between calls.
 */
#include "audio/capture_error.hpp"

namespace duz::audio {

// The view points at a string literal, so it stays valid for the whole run.
std::string_view capture_error_kind_name(CaptureErrorKind kind) {
  switch (kind) {
    case CaptureErrorKind::DeviceUnavailable: return "DeviceUnavailable";
    case CaptureErrorKind::PermissionDenied: return "PermissionDenied";
    case CaptureErrorKind::DeviceBusy: return "DeviceBusy";
    case CaptureErrorKind::Unsupported: return "Unsupported";
    case CaptureErrorKind::EngineBusy: return "EngineBusy";
    case CaptureErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as a cast from 9.
  return "Other";
}

std::string_view layer_category_description(LayerErrorCategory category) {
  switch (category) {
    case LayerErrorCategory::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case LayerErrorCategory::RouteChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case LayerErrorCategory::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case LayerErrorCategory::HostNotAvailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case LayerErrorCategory::InvalidArgument: return "Invalid input or argument.";
    case LayerErrorCategory::PermissionDenied: return "Permission denied. Grant the required access and retry.";
    case LayerErrorCategory::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
             "glitches under load.";
    case LayerErrorCategory::ResourceLimit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case LayerErrorCategory::StreamInvalidated: return "The stream configuration is no longer valid and must be rebuilt.";
    case LayerErrorCategory::ConfigurationNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case LayerErrorCategory::OperationNotSupported: return "The requested operation is not supported.";
    // An `Other` error that carries no message therefore has an empty text.
    case LayerErrorCategory::Other: return "";
  }
  return "";
}

std::string LayerError::text() const {
  // The test is for presence, not content: a message that is present but empty still replaces the
  // description.
  if (message) return *message;
  return std::string(layer_category_description(category));
}

namespace {
// Folds twelve categories into five kinds. EngineBusy is not among them, so a layer failure never
// yields it.
CaptureErrorKind kind_of(LayerErrorCategory category) {
  switch (category) {
    case LayerErrorCategory::DeviceBusy:
    case LayerErrorCategory::ResourceLimit: return CaptureErrorKind::DeviceBusy;
    case LayerErrorCategory::DeviceNotAvailable:
    case LayerErrorCategory::HostNotAvailable: return CaptureErrorKind::DeviceUnavailable;
    case LayerErrorCategory::InvalidArgument:
    case LayerErrorCategory::ConfigurationNotSupported:
    case LayerErrorCategory::OperationNotSupported: return CaptureErrorKind::Unsupported;
    case LayerErrorCategory::PermissionDenied: return CaptureErrorKind::PermissionDenied;
    case LayerErrorCategory::RouteChanged:
    // These three share the kind of `Other`, so AudioControl shows them as a general capture
    // error, not as a problem of the chosen microphone.
    case LayerErrorCategory::RealtimeDenied:
    case LayerErrorCategory::StreamInvalidated:
    case LayerErrorCategory::Other: return CaptureErrorKind::Other;
  }
  return CaptureErrorKind::Other;
}
}  // namespace

// For example, PermissionDenied without a message becomes the text "Permission denied. Grant the
// required access and retry." with kind PermissionDenied.
CaptureError map_layer_error(const LayerError& error) { return CaptureError{error.text(), kind_of(error.category)}; }

}  // namespace duz::audio
