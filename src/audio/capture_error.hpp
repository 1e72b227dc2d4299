#pragma once
// The failure of every attempt to open capture, and the audio layer's failure categories
// with the kind each one maps to. The kind decides how the user is told: a microphone
// problem of the chosen device (kinds 0 to 3) or a general capture error (4 and 5).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duz::audio {

enum class CaptureErrorKind : std::uint8_t {
  DeviceUnavailable = 0,
  PermissionDenied = 1,
  DeviceBusy = 2,
  Unsupported = 3,
  EngineBusy = 4,
  Other = 5,
};

std::string_view capture_error_kind_name(CaptureErrorKind kind);

struct CaptureError {
  std::string message;
  CaptureErrorKind kind = CaptureErrorKind::Other;

  // The display text is the message itself.
  const std::string& text() const { return message; }
  bool operator==(const CaptureError&) const = default;
};

// What went wrong inside the shared-mode audio layer (the sound server client).
enum class LayerErrorCategory : std::uint8_t {
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostNotAvailable,
  InvalidArgument,
  PermissionDenied,
  RealtimeDenied,
  ResourceLimit,
  StreamInvalidated,
  ConfigurationNotSupported,
  OperationNotSupported,
  Other,
};

// The fixed description of a category; empty for `Other`, whose errors carry their own text.
std::string_view layer_category_description(LayerErrorCategory category);

struct LayerError {
  LayerErrorCategory category = LayerErrorCategory::Other;
  std::optional<std::string> message;  // the layer's own words, when it has any

  // The message when there is one, else the category's description.
  std::string text() const;
};

// A layer failure as a CaptureError: the layer's message or the category text, and the
// category's kind.
CaptureError map_layer_error(const LayerError& error);

}  // namespace duz::audio
