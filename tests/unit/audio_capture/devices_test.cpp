/*
 * Tests how input devices are looked up by name, listed, and listed in the background. A fake
 * layer built from device scripts supplies names, input support, configurations and errors, and
 * the tests compare the resulting device, error or log line. Lookup returns a device together with
 * its configuration and a probe slot, whereas enumeration returns just names or an error text. The
 * background test swaps in a layer that blocks inside its listing, so that a second start reliably
 * meets a running one.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "audio/devices.hpp"
#include "fake_capture.hpp"
#include "util/log.hpp"

namespace duz::audio {
namespace {

using fake::FakeCaptureLayer;
using fake::FakeDeviceScript;

LayerError unreadable() { return LayerError{LayerErrorCategory::DeviceNotAvailable, std::nullopt}; }

// By default the first script is the default input device; passing nullopt gives a layer without
// one.
FakeCaptureLayer layer_with(std::vector<FakeDeviceScript> devices, std::optional<std::size_t> default_index = 0) {
  FakeCaptureLayer layer;
  layer.device_scripts = std::move(devices);
  layer.default_index = default_index;
  return layer;
}

// The input devices all have different rates, so the rate found tells which script was chosen.
// Names must match exactly, including case and trailing spaces. The device with an unreadable name
// is passed over without failing the search, and a device that is present but has no input is
// reported as not found.
TEST(FindInputDevice, ResolvesNamesExactlyAndReportsWhatIsMissing) {
  auto layer = layer_with({
      {std::string("Built-in Audio"), true, DeviceInputConfig{44100, 2, SampleFormat::F32}},
      {std::string("Monitor of Speakers"), false, DeviceInputConfig{48000, 2, SampleFormat::F32}},
      {tl::unexpected(unreadable()), true, DeviceInputConfig{16000, 1, SampleFormat::F32}},
      {std::string("USB Mic"), true, DeviceInputConfig{48000, 1, SampleFormat::I16}},
      {std::string("USB Mic"), true, DeviceInputConfig{32000, 1, SampleFormat::F32}},
  });
  struct Case {
    std::string name;
    std::optional<std::uint32_t> rate;  // none: expect the error below
    std::string error;
    // None of the failing cases overrides this, so a name that cannot be resolved must always give
    // DeviceUnavailable.
    CaptureErrorKind kind = CaptureErrorKind::DeviceUnavailable;
  };
  const std::vector<Case> cases{
      {"", 44100, ""},
      {"default", 44100, ""},
      {"Default", std::nullopt, "Device 'Default' not found"},
      {"USB Mic", 48000, ""},  // the first of two with that name
      {"USB Mic ", std::nullopt, "Device 'USB Mic ' not found"},
      {"usb mic", std::nullopt, "Device 'usb mic' not found"},
      {"Monitor of Speakers", std::nullopt, "Device 'Monitor of Speakers' not found"},
  };
  for (const auto& c : cases) {
    auto found = find_input_device(layer, c.name);
    if (c.rate) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().message;
      EXPECT_EQ(found->config.sample_rate, *c.rate) << c.name;
      EXPECT_EQ(found->config.buffer_frames, std::nullopt);
      EXPECT_NE(found->probe_slot, nullptr);
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error(), (CaptureError{c.error, c.kind})) << c.name;
    }
  }
  // Every opening gets its own probe slot.
  EXPECT_NE(find_input_device(layer, "")->probe_slot, find_input_device(layer, "")->probe_slot);
}

TEST(FindInputDevice, LogsTheChosenDeviceAndItsDefaultConfiguration) {
  log::ScopedLogCapture logs;
  auto layer = layer_with({{std::string("USB Mic"), true, DeviceInputConfig{48000, 1, SampleFormat::I16}}});
  ASSERT_TRUE(find_input_device(layer, "USB Mic"));
  EXPECT_TRUE(logs.contains("Audio capture device: USB Mic, sample_rate: 48000, channels: 1, sample_format: I16",
                            log::Level::Info));
}

TEST(FindInputDevice, FailuresOfTheLayerKeepTheirKinds) {
  {
    // There are no devices and no default index, so asking for the default has nothing to fall
    // back on and gives the fixed advice text.
    auto layer = layer_with({}, std::nullopt);
    auto found = find_input_device(layer, "default");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), (CaptureError{std::string(kNoInputDeviceText), CaptureErrorKind::DeviceUnavailable}));
    EXPECT_EQ(found.error().message,
              "No input device found. Check that a microphone is connected and that the sound server is running.");
  }
  {
    // An empty name selects the default device. If that one has no input the error is Unsupported,
    // unlike a lookup by name, which skips such a device and reports it as not found.
    auto layer = layer_with({{std::string("Speakers"), false, DeviceInputConfig{}}});
    auto found = find_input_device(layer, "");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), (CaptureError{"Device does not support input", CaptureErrorKind::Unsupported}));
  }
  {
    // The name matches, but reading the default configuration fails. The layer's PermissionDenied
    // must reach the caller instead of turning into a "not found" error.
    auto layer = layer_with({{std::string("Mic"), true, tl::unexpected(LayerError{LayerErrorCategory::PermissionDenied, std::nullopt})}});
    auto found = find_input_device(layer, "Mic");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, CaptureErrorKind::PermissionDenied);
  }
  {
    auto layer = layer_with({});
    // A named lookup needs the device list, so a listing failure is returned with its own text,
    // not as a missing device.
    layer.list_error = LayerError{LayerErrorCategory::HostNotAvailable, std::nullopt};
    auto found = find_input_device(layer, "Mic");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, CaptureErrorKind::DeviceUnavailable);
    EXPECT_EQ(found.error().message,
              "The requested audio host is not available. The subsystem or daemon may not be installed or running.");
  }
}

// The monitor has no input and the third name cannot be read, so both are left out without an
// error. The rest keep the layer's order, neither sorted nor merged: B Mic appears twice, around A
// Mic.
TEST(EnumerateCaptureDevices, ListsInputNamesInOrderWithDuplicates) {
  auto layer = layer_with({
      {std::string("B Mic"), true},
      {std::string("Monitor of Speakers"), false},
      {tl::unexpected(unreadable()), true},
      {std::string("A Mic"), true},
      {std::string("B Mic"), true},
  });
  EXPECT_EQ(enumerate_capture_devices(layer), (std::vector<std::string>{"B Mic", "A Mic", "B Mic"}));
  auto empty = layer_with({});
  EXPECT_EQ(enumerate_capture_devices(empty), std::vector<std::string>{});
}

TEST(EnumerateCaptureDevices, ErrorsBecomeTexts) {
  // A listing failure is the layer's own text: its message, or its category's description.
  auto layer = layer_with({});
  layer.list_error = LayerError{LayerErrorCategory::Other, std::string("Connection refused")};
  EXPECT_EQ(enumerate_capture_devices(layer).error(), "Connection refused");
  layer.list_error = LayerError{LayerErrorCategory::HostNotAvailable, std::nullopt};
  EXPECT_EQ(enumerate_capture_devices(layer).error(),
            "The requested audio host is not available. The subsystem or daemon may not be installed or running.");

  log::ScopedLogCapture logs;
  // The fake reports list_error before it calls the throwing hook, so the error must be cleared
  // for the exception to happen.
  layer.list_error.reset();
  // The exception must not leave enumeration. The caller gets a fixed text, and the exception's
  // own message goes only to the log.
  layer.throw_while_listing = [] { throw std::runtime_error("source 7 vanished"); };
  EXPECT_EQ(enumerate_capture_devices(layer).error(), "audio device enumeration panicked (device changed mid-enumeration)");
  EXPECT_EQ(logs.count("audio device enumeration panicked (device changed mid-enumeration): source 7 vanished"), 1u);
  // An int does not derive from std::exception and has no message, so the log shows a placeholder
  // instead.
  layer.throw_while_listing = [] { throw 7; };
  EXPECT_FALSE(enumerate_capture_devices(layer));
  EXPECT_TRUE(logs.contains("(device changed mid-enumeration): non-string panic payload", log::Level::Warn));
}

// A layer whose listing waits until the test lets it go.
class GatedLayer final : public DeviceEnumerator {
 public:
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::optional<LayerDeviceHandle> default_input_device() override { return std::nullopt; }
  // Runs on the enumeration thread and holds it here until release(). The list is then one device
  // with the default script, whose name is Fake Microphone.
  tl::expected<std::vector<LayerDeviceHandle>, LayerError> devices() override {
    std::unique_lock lock(m);
    // The predicate covers a release() that comes before this wait, and also spurious wake-ups.
    cv.wait(lock, [&] { return open; });
    return std::vector<LayerDeviceHandle>{std::make_shared<fake::FakeLayerDevice>(FakeDeviceScript{})};
  }
  void release() {
    // Setting open under the same mutex keeps the change from slipping in between the waiter's
    // check and its sleep, where the notification would be lost.
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(DeviceEnumerationThread, AtMostOneRunsAndItsListReachesTheCallback) {
  auto layer = std::make_shared<GatedLayer>();
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::vector<std::string>> got;
  // The list arrives on another thread, so got is written and awaited under m. The lambda refers
  // to locals of this test, which is why the test waits for each accepted run's list before it
  // returns.
  auto on_list = [&](std::vector<std::string> list) {
    std::lock_guard lock(m);
    got = std::move(list);
    cv.notify_all();
  };
  ASSERT_TRUE(start_device_enumeration(layer, on_list));
  // The gate is still closed, so the first run cannot have finished; this check and the refusal
  // below do not depend on timing.
  EXPECT_TRUE(enumeration_busy().load());
  EXPECT_FALSE(start_device_enumeration(layer, on_list));  // one is still running
  layer->release();
  {
    std::unique_lock lock(m);
    // The time limit turns a list that never arrives into a failed test instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }));
  }
  EXPECT_EQ(*got, std::vector<std::string>{"Fake Microphone"});
  EXPECT_FALSE(enumeration_busy().load());  // cleared before the list was handed on
  // Without this reset the second wait would succeed at once on the first list. The gate stays
  // open, so the second run is not held up.
  got.reset();
  ASSERT_TRUE(start_device_enumeration(layer, on_list));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }));
}

}  // namespace
}  // namespace duz::audio
