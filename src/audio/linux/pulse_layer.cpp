/*
 * Captures shared-mode audio as a PulseAudio client. Device queries open a short-lived connection,
 * copy the source list and close it again. build_input_stream gives the stream a connection of its
 * own, attaches it to the source paused, and leaves it so until play. From then on the loop thread
 * runs on_read, which dates the incoming pieces, joins them into buffers of at least one fragment
 * and passes them to the sink; errors reach the sink through fail. Destroying the stream stops the
 * loop thread before the sink is released.
 */
#include "audio/linux/pulse_layer.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "audio/linux/pulse_connection.hpp"
#include "audio/linux/pulse_sources.hpp"
#include "util/log.hpp"

namespace duz::audio::linux {

namespace {

constexpr std::string_view kTarget = "vozozivorize_dod::audio::capture";

// Holds its own copy of the source, so a handle stays usable after the connection that listed it
// is closed. It shows the state at listing time.
class PulseDevice final : public LayerDevice {
 public:
  explicit PulseDevice(PulseSource source) : source_(std::move(source)) {}
  tl::expected<std::string, LayerError> description_name() const override { return source_.description; }
  bool supports_input() const override { return !source_.monitor; }
  tl::expected<DeviceInputConfig, LayerError> default_input_config() const override {
    if (source_.rate == 0 || source_.channels == 0) {
      return tl::unexpected(LayerError{LayerErrorCategory::ConfigurationNotSupported, std::nullopt});
    }
    // The server converts to what the stream asks for; float keeps the source's resolution.
    return DeviceInputConfig{source_.rate, source_.channels, SampleFormat::F32};
  }
  const PulseSource& source() const { return source_; }

 private:
  PulseSource source_;
};

// The connection closes when this returns, so each call sees the server's current list at the cost
// of a new connection.
tl::expected<PulseSources, LayerError> snapshot() {
  auto connection = PulseConnection::connect("velmora-devices");
  if (!connection) return tl::unexpected(connection.error());
  return query_sources(**connection);
}

// The sink is called on the loop thread with the loop lock held, so time spent in it delays all
// other work of this connection. It must not destroy the stream from there, because the destructor
// joins that very thread.
class PulseStream final : public LayerStream {
 public:
  PulseStream(std::unique_ptr<PulseConnection> connection, std::unique_ptr<CaptureSink> sink,
              std::shared_ptr<Clock> clock, pa_sample_spec spec)
      : connection_(std::move(connection)), sink_(std::move(sink)), clock_(std::move(clock)), spec_(spec) {
    joined_.clear();  // keeps its capacity: no allocation per buffer
    // Bytes in 10 ms: 48000 Hz mono float is 48000 × 4 / 100 = 1920.
    fragment_bytes_ = pa_usec_to_bytes(
        static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(kPulseFragment).count()), &spec_);
  }

  ~PulseStream() override {
    // Null when connect was not reached or could not create the stream. The callbacks are detached
    // before disconnecting so that the teardown is not reported to the sink as an error, and the
    // lock scope ends before the connection is reset, since stopping the loop needs the lock free.
    if (stream_) {
      PulseLock lock(*connection_);
      connection_->set_on_failure_locked(nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    connection_.reset();  // joins the loop thread before the sink goes
  }

  tl::expected<void, LayerError> connect(const std::string& source_name) {
    PulseLock lock(*connection_);
    stream_ = pa_stream_new(connection_->context(), "DuzivurOveri capture", &spec_, nullptr);
    if (!stream_) return tl::unexpected(pulse_error(pa_context_errno(connection_->context())));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // A small fragment with adjusted latency: the default would hold up to 2 s of speech
    // in the server after the user stops.
    pa_buffer_attr attr{};
    // All bits set leaves the value to the server; fragsize is the one field chosen here.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(kPulseFragment).count()), &spec_));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Timing updates let each buffer be dated by the server's own account of its age.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                      PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    // The stream starts corked, so no audio flows before play, and it may not be moved, so the
    // server cannot switch it to another source while it records.
    if (pa_stream_connect_record(stream_, source_name.c_str(), &attr, flags) < 0) {
      return tl::unexpected(pulse_error(pa_context_errno(connection_->context())));
    }
    // Failed and terminated also end the wait, so a refused stream returns at once instead of
    // using up the 5 s; the check after it tells them from success.
    auto ready = connection_->wait_locked(
        [&] {
          const auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
        },
        std::chrono::seconds(5));
    if (!ready) return tl::unexpected(ready.error());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return tl::unexpected(pulse_error(pa_context_errno(connection_->context())));
    }
    // From here on nobody waits for the connection's state, so a break has to reach the sink
    // through this handler. It captures this, which is why the destructor clears it.
    connection_->set_on_failure_locked([this](const LayerError& e) { fail(e); });
    return {};
  }

  // Uncorks the stream. run takes the lock itself, so this is called without it and not from the
  // loop thread.
  tl::expected<void, LayerError> play() override {
    return connection_->run(
        [&] { return pa_stream_cork(stream_, 0, &PulseConnection::on_stream_done, connection_.get()); });
  }

 private:
  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
      self->fail(pulse_error(pa_context_errno(pa_stream_get_context(s))));
    }
    self->connection_->signal();
  }

  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    // At 48000 Hz mono float this is 0.000192 bytes per nanosecond, so 3840 waiting bytes date the
    // first frame 20 ms before now.
    const double bytes_per_ns = static_cast<double>(pa_bytes_per_second(&self->spec_)) / 1e9;
    const std::size_t sample_bytes = pa_sample_size(&self->spec_);
    const Instant now = self->clock_->now();
    const std::size_t waiting = pa_stream_readable_size(s);
    if (waiting == static_cast<std::size_t>(-1) || waiting == 0) return;
    // When the first waiting frame was captured: the server's latency account of the read
    // position, else the age of everything waiting at the stream's rate.
    Instant first = now - std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(waiting / bytes_per_ns)));
    pa_usec_t latency = 0;
    int negative = 0;
    // The call fails until the first timing update has arrived; then, or with a negative latency,
    // the estimate above stands.
    if (pa_stream_get_latency(s, &latency, &negative) == 0 && negative == 0) {
      first = now - std::chrono::microseconds(latency);
    }
    // The server hands audio over in pieces of any size (a single frame, then a fragment).
    // They are joined into buffers of at least one fragment, each dated by its first frame,
    // so that every buffer the timing probe sees is as long as the period it is judged by.
    auto& joined = self->joined_;
    // Does nothing when empty, so a hole at the start sends no empty buffer.
    auto deliver = [&] {
      if (joined.empty()) return;
      // The count is in samples, not frames: 1920 bytes of stereo float are 480 samples, or 240
      // frames. The memory is reused after the call, so the sink must copy what it wants to keep.
      self->sink_->on_data(joined.data(), joined.size() / sample_bytes, StreamBufferInfo{self->joined_at_});
      joined.clear();
    };
    std::size_t offset = 0;
    while (offset < waiting) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      if (data) {
        if (joined.empty()) {
          // The offset counts the bytes before this piece in the current callback: 1920 bytes at
          // 48000 Hz mono float put it 10 ms after first.
          self->joined_at_ = first + std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(offset / bytes_per_ns)));
        }
        const auto* p = static_cast<const std::uint8_t*>(data);
        joined.insert(joined.end(), p, p + bytes);
        // With a 1920-byte fragment, a 4-byte piece stays here; a following 1920-byte piece makes
        // 1924, which go out together under the first piece's date. Whatever is still short waits
        // for the next callback.
        if (joined.size() >= self->fragment_bytes_) deliver();
      } else {
        // A hole is audio the server lost: what follows is dated after it, so the timing
        // probe counts a gap.
        deliver();
      }
      // Needed for a hole too, or the next peek would return the same piece. The offset grows by
      // the hole's length as well, which moves the date of what follows.
      pa_stream_drop(s);
      offset += bytes;
    }
  }

  // A broken connection can show both as a stream failure and through the connection's handler;
  // the exchange lets the first one through and drops the rest.
  void fail(const LayerError& error) {
    if (failed_.exchange(true)) return;
    sink_->on_error(error);
  }

  // Declared before the sink, so by default it would be destroyed after it, with the loop thread
  // still running; hence the explicit reset in the destructor.
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<CaptureSink> sink_;
  std::shared_ptr<Clock> clock_;
  pa_sample_spec spec_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> failed_{false};
  std::vector<std::uint8_t> joined_ = std::vector<std::uint8_t>(std::size_t{64} * 1024);
  // Capture time of the first frame in joined_, meaningful while that is not empty.
  Instant joined_at_{};
  std::size_t fragment_bytes_ = 0;
};

}  // namespace

PulseCaptureLayer::PulseCaptureLayer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// Any failure to reach the server also comes back as no device, without the error; devices does
// report it.
std::optional<LayerDeviceHandle> PulseCaptureLayer::default_input_device() {
  auto sources = snapshot();
  if (!sources || sources->default_source.empty()) return std::nullopt;
  for (auto& s : sources->sources) {
    // A monitor as the default source means there is no microphone at all.
    if (s.name == sources->default_source && !s.monitor) return std::make_shared<PulseDevice>(std::move(s));
  }
  return std::nullopt;
}

tl::expected<std::vector<LayerDeviceHandle>, LayerError> PulseCaptureLayer::devices() {
  auto sources = snapshot();
  if (!sources) return tl::unexpected(sources.error());
  std::vector<LayerDeviceHandle> out;
  out.reserve(sources->sources.size());
  // Monitors are listed too; supports_input tells them apart.
  for (auto& s : sources->sources) out.push_back(std::make_shared<PulseDevice>(std::move(s)));
  return out;
}

tl::expected<std::unique_ptr<LayerStream>, LayerError> PulseCaptureLayer::build_input_stream(
    const LayerDevice& device, const StreamConfig& config, SampleFormat format, std::unique_ptr<CaptureSink> sink) {
  // A device made by another layer has no PulseAudio source to record from, so it is refused.
  const auto* pulse_device = dynamic_cast<const PulseDevice*>(&device);
  if (!pulse_device) return tl::unexpected(LayerError{LayerErrorCategory::InvalidArgument, std::nullopt});
  pa_sample_spec spec{};
  switch (format) {
    case SampleFormat::F32: spec.format = PA_SAMPLE_FLOAT32LE; break;
    case SampleFormat::I16: spec.format = PA_SAMPLE_S16LE; break;
    default: return tl::unexpected(LayerError{LayerErrorCategory::ConfigurationNotSupported, std::nullopt});
  }
  spec.rate = config.sample_rate;
  spec.channels = static_cast<std::uint8_t>(config.channels);
  // Turns away values PulseAudio does not accept, such as a zero rate or no channels, before a
  // connection is opened.
  if (!pa_sample_spec_valid(&spec)) {
    return tl::unexpected(LayerError{LayerErrorCategory::ConfigurationNotSupported, std::nullopt});
  }
  auto connection = PulseConnection::connect("velmora-capture");
  if (!connection) return tl::unexpected(connection.error());
  auto stream = std::make_unique<PulseStream>(std::move(*connection), std::move(sink), clock_, spec);
  // On failure the stream goes out of scope here and takes its connection and the sink with it.
  if (auto connected = stream->connect(pulse_device->source().name); !connected) {
    return tl::unexpected(connected.error());
  }
  DUZ_DEBUG(kTarget, "capture: recording '{}' ({}, {} Hz, {} ch) in {}", pulse_device->source().description,
            pulse_device->source().native_format, spec.rate, spec.channels, pa_sample_format_to_string(spec.format));
  return std::unique_ptr<LayerStream>(std::move(stream));
}

}  // namespace duz::audio::linux
