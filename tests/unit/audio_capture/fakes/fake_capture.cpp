#include "fake_capture.hpp"

#include <cstring>
#include <thread>

namespace duz::audio::fake {

FakeLayerStream::~FakeLayerStream() {
  // The pointer is cleared only if it still names this stream; a newer stream may have taken its
  // place.
  if (layer_ && layer_->live_stream == this) layer_->live_stream = nullptr;
}

tl::expected<void, LayerError> FakeLayerStream::play() {
  if (layer_->play_error) return tl::unexpected(*layer_->play_error);
  playing_ = true;
  return {};
}

std::vector<LayerDeviceHandle> FakeCaptureLayer::handles() {
  // Handles are kept between calls, so repeated listings return the same device objects. Only a
  // change in the number of scripts rebuilds them; replacing a script after the first call leaves
  // the old handles in use.
  if (handles_.size() != device_scripts.size()) {
    handles_.clear();
    for (const auto& script : device_scripts) handles_.push_back(std::make_shared<FakeLayerDevice>(script));
  }
  return handles_;
}

std::optional<LayerDeviceHandle> FakeCaptureLayer::default_input_device() {
  auto all = handles();
  // An index past the end counts as no default, so an empty device list has none even with index
  // 0.
  if (!default_index || *default_index >= all.size()) return std::nullopt;
  return all[*default_index];
}

tl::expected<std::vector<LayerDeviceHandle>, LayerError> FakeCaptureLayer::devices() {
  if (list_error) return tl::unexpected(*list_error);
  auto all = handles();
  // The hook runs after the handles are collected, like a failure in the middle of a listing, and
  // what it throws passes straight to the caller.
  if (throw_while_listing) throw_while_listing();
  return all;
}

tl::expected<std::unique_ptr<LayerStream>, LayerError> FakeCaptureLayer::build_input_stream(
    const LayerDevice&, const StreamConfig& config, SampleFormat format, std::unique_ptr<CaptureSink> sink) {
  // Recorded before the error check, so a test can also see the request that was refused.
  built_config = config;
  built_format = format;
  if (build_error) return tl::unexpected(*build_error);
  ++streams_built;
  auto stream = std::make_unique<FakeLayerStream>(this, std::move(sink));
  // Does not own the stream: the caller does, and the stream's destructor sets this back to null.
  live_stream = stream.get();
  return std::unique_ptr<LayerStream>(std::move(stream));
}

namespace {

class FakeRawDevice final : public RawDevice {
 public:
  explicit FakeRawDevice(FakeRawBackend* backend) : b_(backend) {}
  ~FakeRawDevice() override { b_->device_closed = true; }
  tl::expected<void, OsError> request_raw_mode() override { return step("raw"); }
  tl::expected<RawFormatDescription, OsError> mix_format() override {
    if (auto s = step("format"); !s) return tl::unexpected(s.error());
    return b_->script.format;
  }
  tl::expected<void, OsError> initialise(const RawMixFormat& format) override {
    // Kept even when the scripted step fails, so the requested format can still be checked.
    b_->initialised_with = format;
    return step("initialise");
  }
  tl::expected<void, OsError> create_event() override { return step("event"); }
  tl::expected<void, OsError> attach_event() override { return step("attach"); }
  tl::expected<void, OsError> capture_client() override { return step("client"); }
  tl::expected<void, OsError> start() override { return step("start"); }
  // Each call plays one scripted wake-up, whose packets replace any still unread. When the script
  // runs out, an endless script keeps waking, and otherwise the stop flag is set and the wait
  // reports a timeout, which lets the capture loop under test end.
  bool wait(Duration limit) override {
    b_->waits.push_back(limit);
    // Counts waits begun with the stop flag already set, which shows whether the loop went on
    // after being told to stop.
    if (b_->stop_when_done && b_->stop_when_done->load()) ++b_->waits_after_stop;
    if (b_->script.wakeups.empty()) {
      if (b_->script.endless) return true;
      if (b_->stop_when_done) b_->stop_when_done->store(true);
      return false;
    }
    auto& next = b_->script.wakeups.front();
    pending_.assign(std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    b_->script.wakeups.pop_front();
    return true;
  }
  tl::expected<std::uint32_t, OsError> next_packet_size() override {
    // The error waits until a packet is pending, and the exchange empties it, so the next call
    // succeeds.
    if (b_->script.size_error && !pending_.empty()) return tl::unexpected(*std::exchange(b_->script.size_error, std::nullopt));
    // An endless script refills the queue whenever it is empty, so the size never reaches 0 and
    // draining until nothing is left would not finish.
    if (pending_.empty() && b_->script.endless) pending_.push_back(*b_->script.endless);
    if (pending_.empty()) return 0u;
    return pending_.front().frames == 0 ? 1u : pending_.front().frames;  // 0-frame packets still count as waiting
  }
  tl::expected<RawPacket, OsError> get_buffer() override {
    if (b_->script.buffer_error) return tl::unexpected(*std::exchange(b_->script.buffer_error, std::nullopt));
    // Needs a pending packet, because front() on an empty deque is undefined; callers must first
    // get a non-zero size from next_packet_size().
    current_ = std::move(pending_.front());
    pending_.pop_front();
    if (current_.delay > Duration::zero()) std::this_thread::sleep_for(current_.delay);
    return RawPacket{current_.bytes, current_.frames, current_.silent, current_.discontinuity};
  }
  tl::expected<void, OsError> release_buffer(std::uint32_t) override {
    if (b_->script.release_error) return tl::unexpected(*std::exchange(b_->script.release_error, std::nullopt));
    return {};
  }

 private:
  tl::expected<void, OsError> step(const std::string& name) {
    // Steps are looked up by name; one without an entry succeeds, and one with an entry fails on
    // each call.
    auto it = b_->script.step_errors.find(name);
    if (it != b_->script.step_errors.end()) return tl::unexpected(it->second);
    return {};
  }
  FakeRawBackend* b_;
  std::deque<FakeRawPacket> pending_;
  FakeRawPacket current_;
};

}  // namespace

tl::expected<std::unique_ptr<EndpointDirectory>, OsError> FakeRawBackend::open_directory() {
  if (directory_error) return tl::unexpected(*directory_error);
  // Hands out a copy of the backend's directory part, so fields assigned on the backend afterwards
  // do not show in a directory already opened.
  return std::unique_ptr<EndpointDirectory>(std::make_unique<FakeDirectory>(static_cast<const FakeDirectory&>(*this)));
}

tl::expected<std::unique_ptr<RawDevice>, OsError> FakeRawBackend::activate(const CaptureEndpoint& endpoint) {
  activated = endpoint;
  if (activate_error) return tl::unexpected(*activate_error);
  return std::unique_ptr<RawDevice>(std::make_unique<FakeRawDevice>(this));
}

tl::expected<std::unique_ptr<EffectsDirectory>, std::string> FakeEffectsSource::open_directory() {
  if (directory_error) return tl::unexpected(*directory_error);
  return std::unique_ptr<EffectsDirectory>(std::make_unique<FakeDirectory>(static_cast<const FakeDirectory&>(*this)));
}

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& samples) {
  // Four bytes per sample, copied in the machine's own byte order.
  std::vector<std::uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::vector<std::uint8_t> i16_bytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (auto v : samples) {
    // The cast keeps the bit pattern and makes the shift work on an unsigned value. The low byte
    // goes first on any machine: -2 is 0xFFFE and becomes FE, FF.
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace duz::audio::fake
