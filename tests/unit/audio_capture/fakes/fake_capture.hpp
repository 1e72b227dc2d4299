#pragma once
// Scripted stand-ins for the capture backends, so that capture code and the engine above it
// run without a sound server: a shared-mode layer whose streams are fed by the test, a raw
// backend that replays scripted packets, and an effects source.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_backends.hpp"

namespace duz::audio::fake {

struct FakeDeviceScript {
  tl::expected<std::string, LayerError> name = std::string("Fake Microphone");
  bool input = true;
  tl::expected<DeviceInputConfig, LayerError> config = DeviceInputConfig{48000, 1, SampleFormat::F32};
};

class FakeLayerDevice final : public LayerDevice {
 public:
  explicit FakeLayerDevice(FakeDeviceScript script) : script_(std::move(script)) {}
  tl::expected<std::string, LayerError> description_name() const override { return script_.name; }
  bool supports_input() const override { return script_.input; }
  tl::expected<DeviceInputConfig, LayerError> default_input_config() const override { return script_.config; }

 private:
  FakeDeviceScript script_;
};

class FakeCaptureLayer;

// A stream the test drives: deliver() calls the sink as the layer's capture thread would.
class FakeLayerStream final : public LayerStream {
 public:
  FakeLayerStream(FakeCaptureLayer* layer, std::unique_ptr<CaptureSink> sink) : layer_(layer), sink_(std::move(sink)) {}
  ~FakeLayerStream() override;
  tl::expected<void, LayerError> play() override;
  void deliver(const void* data, std::size_t samples, Instant capture) { sink_->on_data(data, samples, {capture}); }
  void fail(const LayerError& error) { sink_->on_error(error); }
  bool playing() const { return playing_; }

 private:
  FakeCaptureLayer* layer_;
  std::unique_ptr<CaptureSink> sink_;
  bool playing_ = false;
};

class FakeCaptureLayer final : public CaptureLayer {
 public:
  // Devices in the layer's order; `default_index` picks the default device (none: no default).
  std::vector<FakeDeviceScript> device_scripts;
  std::optional<std::size_t> default_index = 0;
  std::optional<LayerError> list_error;
  std::function<void()> throw_while_listing;  // called inside devices(): may throw
  std::optional<LayerError> build_error;
  std::optional<LayerError> play_error;

  // What the last build asked for, and the live stream (null once dropped).
  std::optional<StreamConfig> built_config;
  std::optional<SampleFormat> built_format;
  FakeLayerStream* live_stream = nullptr;
  int streams_built = 0;

  std::optional<LayerDeviceHandle> default_input_device() override;
  tl::expected<std::vector<LayerDeviceHandle>, LayerError> devices() override;
  tl::expected<std::unique_ptr<LayerStream>, LayerError> build_input_stream(const LayerDevice& device,
                                                                            const StreamConfig& config,
                                                                            SampleFormat format,
                                                                            std::unique_ptr<CaptureSink> sink) override;

 private:
  std::vector<LayerDeviceHandle> handles();
  std::vector<LayerDeviceHandle> handles_;
};

// One wake-up of the raw device: the packets waiting then (an empty list is a time-out).
struct FakeRawPacket {
  std::vector<std::uint8_t> bytes;
  std::uint32_t frames = 0;
  bool silent = false;
  bool discontinuity = false;
  Duration delay{};  // real time the device takes to hand the packet over
};

struct FakeRawScript {
  RawFormatDescription format{RawEncoding::Float, "FLOAT_LE", 32, 2, 48000, 8};
  // Start-up step failures, by step name: "raw", "format", "initialise", "event", "attach",
  // "client", "start".
  std::map<std::string, OsError> step_errors;
  std::deque<std::vector<FakeRawPacket>> wakeups;
  // Once the wake-ups ran out: a device that always has this packet waiting (not paced).
  std::optional<FakeRawPacket> endless;
  std::optional<OsError> size_error, buffer_error, release_error;  // on the first packet
};

// A directory snapshot made of fixed lists.
class FakeDirectory : public EffectsDirectory {
 public:
  std::vector<tl::expected<CaptureEndpoint, std::string>> endpoints;
  std::optional<std::string> list_error;
  tl::expected<CaptureEndpoint, std::string> default_endpoint = CaptureEndpoint{"Fake Microphone", "fake:0", false, 48000, 2, ""};
  std::map<std::string, tl::expected<std::vector<EndpointEffect>, std::string>> effects;  // by endpoint name

  tl::expected<std::vector<tl::expected<CaptureEndpoint, std::string>>, std::string> active_capture_endpoints() override {
    if (list_error) return tl::unexpected(*list_error);
    return endpoints;
  }
  tl::expected<CaptureEndpoint, std::string> default_capture_endpoint() override { return default_endpoint; }
  tl::expected<std::vector<EndpointEffect>, std::string> effects_of(const CaptureEndpoint& endpoint) override {
    auto it = effects.find(endpoint.name);
    if (it == effects.end()) return std::vector<EndpointEffect>{};
    return it->second;
  }
};

class FakeRawBackend final : public RawCaptureBackend, public FakeDirectory {
 public:
  std::optional<OsError> directory_error;
  std::optional<OsError> activate_error;
  FakeRawScript script;
  bool realtime_granted = true;
  // Set when the scripted wake-ups run out (normally the thread's stop flag).
  std::shared_ptr<std::atomic<bool>> stop_when_done;

  // Observations, read after the thread ended.
  std::vector<Duration> waits;
  std::optional<CaptureEndpoint> activated;
  std::optional<RawMixFormat> initialised_with;
  int realtime_released = 0;
  bool device_closed = false;
  int waits_after_stop = 0;

  tl::expected<std::unique_ptr<EndpointDirectory>, OsError> open_directory() override;
  tl::expected<std::unique_ptr<RawDevice>, OsError> activate(const CaptureEndpoint& endpoint) override;
  bool acquire_realtime() override { return realtime_granted; }
  void release_realtime() override { ++realtime_released; }
};

class FakeEffectsSource final : public CaptureEffectsSource, public FakeDirectory {
 public:
  std::optional<std::string> directory_error;
  tl::expected<std::unique_ptr<EffectsDirectory>, std::string> open_directory() override;
};

// Little-endian bytes of samples, for scripting raw packets.
std::vector<std::uint8_t> f32_bytes(const std::vector<float>& samples);
std::vector<std::uint8_t> i16_bytes(const std::vector<std::int16_t>& samples);

}  // namespace duz::audio::fake
