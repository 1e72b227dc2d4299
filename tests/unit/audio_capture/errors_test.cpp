/*
 * Pins how errors from the two capture paths become a CaptureError, meaning a text plus a kind.
 * Layer errors are mapped by category and may carry their own message, while raw errors are mapped
 * by errno value with a context put in front. The last test fixes names and a numeric value of the
 * kinds. Texts are compared in full, so changing the wording in the mapping means changing the
 * tables here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "audio/capture_error.hpp"
#include "audio/raw_capture.hpp"

namespace duz::audio {
namespace {

TEST(MapLayerError, EveryCategoryHasItsTextAndKind) {
  using C = LayerErrorCategory;
  using K = CaptureErrorKind;
  // Several categories share a kind. InvalidArgument and the two "not supported" categories become
  // Unsupported, ResourceLimit counts as DeviceBusy, and RouteChanged, RealtimeDenied and
  // StreamInvalidated end up as Other.
  const std::vector<std::tuple<C, const char*, K>> table{
      {C::DeviceBusy, "The requested device is temporarily busy. Another application or stream may be using it.", K::DeviceBusy},
      {C::RouteChanged, "The audio route changed. The stream was automatically rerouted to a different device.", K::Other},
      {C::DeviceNotAvailable, "The requested audio device is not available. It may have been disconnected.",
       K::DeviceUnavailable},
      {C::HostNotAvailable,
       "The requested audio host is not available. The subsystem or daemon may not be installed or running.",
       K::DeviceUnavailable},
      {C::InvalidArgument, "Invalid input or argument.", K::Unsupported},
      {C::PermissionDenied, "Permission denied. Grant the required access and retry.", K::PermissionDenied},
      {C::RealtimeDenied,
       "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches "
       "under load.",
       K::Other},
      {C::ResourceLimit, "An OS resource limit was reached. Freeing resources and retrying may succeed.", K::DeviceBusy},
      {C::StreamInvalidated, "The stream configuration is no longer valid and must be rebuilt.", K::Other},
      {C::ConfigurationNotSupported, "The requested stream configuration is not supported by the device.",
       K::Unsupported},
      {C::OperationNotSupported, "The requested operation is not supported.", K::Unsupported},
  };
  for (const auto& [category, text, kind] : table) {
    EXPECT_EQ(map_layer_error(LayerError{category, std::nullopt}), (CaptureError{text, kind})) << text;
    // A message of the layer's own replaces the category text, never the kind.
    EXPECT_EQ(map_layer_error(LayerError{category, std::string("own words")}), (CaptureError{"own words", kind}));
  }
  // Other stands outside the table because it is checked only with a message of its own, not with
  // a category text.
  EXPECT_EQ(map_layer_error(LayerError{C::Other, std::string("Internal error")}),
            (CaptureError{"Internal error", K::Other}));
}

TEST(RawCaptureError, TheContextLeadsAndTheErrorNumberPicksTheKind) {
  using K = CaptureErrorKind;
  // Every row uses the same message text, even where it does not fit the code, so the kind can
  // only come from the number. EIO stands for a code without a kind of its own and gives Other.
  const std::vector<std::tuple<int, K>> table{
      {EBUSY, K::DeviceBusy},        {EAGAIN, K::DeviceBusy},   {ENODEV, K::DeviceUnavailable},
      {ENOENT, K::DeviceUnavailable}, {EINVAL, K::Unsupported}, {EPERM, K::PermissionDenied},
      {EIO, K::Other},
  };
  for (const auto& [code, kind] : table) {
    // The expected text is the context, a colon and a space, then the system's message.
    EXPECT_EQ(raw_capture_error("could not activate the audio client", OsError{code, "Device or resource busy"}),
              (CaptureError{"could not activate the audio client: Device or resource busy", kind}))
        << code;
  }
}

TEST(CaptureErrorKindNames, AreTheStableNames) {
  EXPECT_EQ(capture_error_kind_name(CaptureErrorKind::DeviceUnavailable), "DeviceUnavailable");
  EXPECT_EQ(capture_error_kind_name(CaptureErrorKind::EngineBusy), "EngineBusy");
  // Fixes the numeric value, so inserting or reordering kinds before Other makes this test fail.
  EXPECT_EQ(static_cast<int>(CaptureErrorKind::Other), 5);
}

}  // namespace
}  // namespace duz::audio
