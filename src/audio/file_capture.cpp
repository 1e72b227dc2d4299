/*
 * Plays an in-memory recording as if a microphone were capturing it. The layer keeps the samples
 * in a shared const source; a stream's play() starts a thread that cuts them into buffers of a
 * hundredth of a second, stamps these and passes them to its sink. In the drained pace the thread
 * and the clock's reader take turns: the stream moves the position forward, hands over a buffer,
 * then waits for the read count to grow. Completion goes through a progress record that layer and
 * streams share.
 */
#include "audio/file_capture.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "util/runtime.hpp"

namespace duz::audio {

namespace {

constexpr const char* kFileThreadName = "audio-replay-file";
constexpr Duration kBufferPeriod = std::chrono::milliseconds(10);
// How long the drained pace waits for the analysis thread before sending the next buffer
// anyway: only a stalled or changed analysis thread gets near it.
constexpr Duration kTakeLimit = std::chrono::seconds(1);

// Multiplies before dividing, so 441 frames at 44100 Hz give exactly 10,000,000 ns. The rate must
// not be 0: the clock raises it to at least 1, and build_input_stream refuses such a source.
Duration frames_duration(std::uint64_t frames, std::uint32_t rate) {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(frames * 1'000'000'000ull / rate));
}

}  // namespace

FilePositionClock::FilePositionClock(std::uint32_t sample_rate)
    : origin_(system_clock()->now()), sample_rate_(std::max<std::uint32_t>(sample_rate, 1)), last_read_(origin_) {}

// Although const, it changes the mutable read state under the lock; a waiter woken here gets the
// mutex only once last_read_ is set too.
Instant FilePositionClock::now() const {
  std::lock_guard lock(mutex_);
  ++reads_;
  read_.notify_all();
  last_read_ = origin_ + frames_duration(delivered_, sample_rate_);
  return last_read_;
}

Instant FilePositionClock::last_read() const {
  std::lock_guard lock(mutex_);
  return last_read_;
}

Instant FilePositionClock::position() const {
  std::lock_guard lock(mutex_);
  return origin_ + frames_duration(delivered_, sample_rate_);
}

void FilePositionClock::set_delivered(std::uint64_t frames) {
  std::lock_guard lock(mutex_);
  delivered_ = frames;
}

std::uint64_t FilePositionClock::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// Returns after a timeout as well, so the caller must compare the answer with `seen` to learn
// whether a read took place.
std::uint64_t FilePositionClock::wait_for_read(std::uint64_t seen, Duration limit, const std::atomic<bool>& stop) const {
  std::unique_lock lock(mutex_);
  read_.wait_for(lock, limit, [&] { return reads_ > seen || stop.load(); });
  return reads_;
}

// Taking the mutex closes the gap between a waiter's check of `stop` and its going to sleep;
// without it the notification could be lost and the wait would run to its limit.
void FilePositionClock::wake() const {
  std::lock_guard lock(mutex_);
  read_.notify_all();
}

// Measures the gap from position(), since now() would count as a read and could let the next
// drained buffer out too early.
void FilePositionClock::sleep_until(Instant deadline) {
  const Instant now = position();
  if (deadline > now) std::this_thread::sleep_for(deadline - now);
}

Duration FilePositionClock::wait_slice(Instant deadline) const {
  return std::clamp<Duration>(deadline - position(), Duration::zero(), std::chrono::milliseconds(10));
}

class FileCaptureLayer::Device final : public LayerDevice {
 public:
  explicit Device(std::shared_ptr<const FileSource> source) : source_(std::move(source)) {}
  tl::expected<std::string, LayerError> description_name() const override { return source_->device_name; }
  bool supports_input() const override { return true; }
  tl::expected<DeviceInputConfig, LayerError> default_input_config() const override {
    return DeviceInputConfig{source_->sample_rate, source_->channels, SampleFormat::F32};
  }

 private:
  std::shared_ptr<const FileSource> source_;
};

// Delivers the file on a thread of its own from play() until the whole file is out (and then,
// when asked, silence) or the stream is destroyed.
class FileCaptureLayer::Stream final : public LayerStream {
 public:
  Stream(std::shared_ptr<const FileSource> source, Pacing pacing, std::shared_ptr<FilePositionClock> clock,
         AfterEnd after_end, std::shared_ptr<Progress> progress, std::unique_ptr<CaptureSink> sink)
      : source_(std::move(source)),
        pacing_(pacing),
        clock_(std::move(clock)),
        after_end_(after_end),
        progress_(std::move(progress)),
        sink_(std::move(sink)) {}

  // The order matters: set the flag, wake a wait on the clock, then join, because the thread uses
  // the sink and the other members until it ends.
  ~Stream() override {
    stop_.store(true);
    if (clock_) clock_->wake();
    if (thread_.joinable()) thread_.join();
  }

  tl::expected<void, LayerError> play() override {
    // The thread stays joinable after the file is out, so a repeated call neither restarts nor
    // repeats the delivery.
    if (thread_.joinable()) return {};
    auto thread = spawn_thread({kFileThreadName, 0}, [this] { deliver(); });
    if (!thread) return tl::unexpected(LayerError{LayerErrorCategory::ResourceLimit, thread.error()});
    thread_ = std::move(*thread);
    return {};
  }

 private:
  void deliver() {
    const FileSource& s = *source_;
    // Whole frames only: 7 samples in 2 channels make 3 frames, and the odd sample is dropped.
    const std::uint64_t total = s.samples.size() / s.channels;
    const std::uint64_t per_buffer = std::max<std::uint64_t>(s.sample_rate / 100, 1);
    // The file starts with the session: the analysis thread reads the clock when it begins
    // one, and what arrived before would go to the idle pre-roll instead.
    Clock& pace = *system_clock();
    std::uint64_t reads = clock_ ? clock_->reads() : 0;
    if (clock_ && reads == 0 && !stop_.load()) reads = clock_->wait_for_read(0, kTakeLimit, stop_);
    const Instant started = pace.now();
    std::uint64_t sent = 0;
    std::uint64_t buffer = 0;
    for (; sent < total && !stop_.load(); ++buffer) {
      if (pacing_ == Pacing::RealTime || !clock_) {
        // Due times count from the start rather than from the previous buffer, so late wake-ups
        // don't add up over the file.
        pace.sleep_until(started + buffer * kBufferPeriod);
      } else if (buffer > 0) {
        const std::uint64_t seen = reads;
        const Instant give_up = pace.now() + kTakeLimit;
        while (!stop_.load() && reads == seen && pace.now() < give_up) {
          reads = clock_->wait_for_read(seen, kTakeLimit, stop_);
        }
      }
      if (stop_.load()) break;
      const std::uint64_t n = std::min(per_buffer, total - sent);
      Instant capture = started + frames_duration(sent, s.sample_rate);
      if (clock_) {
        capture = clock_->origin() + frames_duration(sent, s.sample_rate);
        clock_->set_delivered(sent + n);
        // The count is taken before the hand-over: a read made while on_data runs then already
        // exceeds it, and the next wait doesn't miss it.
        reads = clock_->reads();
      }
      sink_->on_data(s.samples.data() + sent * s.channels, n * s.channels, StreamBufferInfo{capture});
      sent += n;
    }
    // False when a stop cut the delivery short, true at once for an empty file.
    if (sent == total) {
      std::lock_guard lock(progress_->mutex);
      progress_->delivered = true;
      progress_->changed.notify_all();
    }
    if (after_end_ != AfterEnd::Silence) return;
    const std::vector<float> quiet(per_buffer * s.channels, 0.0f);
    for (; !stop_.load(); ++buffer) {
      pace.sleep_until(started + buffer * kBufferPeriod);
      if (stop_.load()) break;
      sink_->on_data(quiet.data(), quiet.size(), StreamBufferInfo{started + frames_duration(sent, s.sample_rate)});
      sent += per_buffer;
    }
  }

  std::shared_ptr<const FileSource> source_;
  Pacing pacing_;
  std::shared_ptr<FilePositionClock> clock_;
  AfterEnd after_end_;
  std::shared_ptr<Progress> progress_;
  std::unique_ptr<CaptureSink> sink_;
  std::atomic<bool> stop_{false};
  JoinHandle thread_;
};

FileCaptureLayer::FileCaptureLayer(FileSource source, Pacing pacing, std::shared_ptr<FilePositionClock> clock,
                                   AfterEnd after_end)
    : source_(std::make_shared<const FileSource>(std::move(source))),
      pacing_(pacing),
      clock_(std::move(clock)),
      after_end_(after_end),
      device_(std::make_shared<Device>(source_)) {}

tl::expected<std::unique_ptr<LayerStream>, LayerError> FileCaptureLayer::build_input_stream(
    const LayerDevice& device, const StreamConfig& config, SampleFormat format, std::unique_ptr<CaptureSink> sink) {
  // Compares addresses, so only the handle this layer gave out is accepted, not another device of
  // the same name.
  if (&device != device_.get()) {
    return tl::unexpected(LayerError{LayerErrorCategory::DeviceNotAvailable, std::nullopt});
  }
  if (format != SampleFormat::F32 || config.sample_rate != source_->sample_rate ||
      config.channels != source_->channels || source_->channels == 0 || source_->sample_rate == 0) {
    return tl::unexpected(LayerError{
        LayerErrorCategory::ConfigurationNotSupported,
        fmt::format("the file is {} Hz, {} channels, F32; asked for {} Hz, {} channels, {}", source_->sample_rate,
                    source_->channels, config.sample_rate, config.channels, sample_format_name(format))});
  }
  return std::make_unique<Stream>(source_, pacing_, clock_, after_end_, progress_, std::move(sink));
}

// The flag is not set back, so once one stream has delivered the file, later calls answer true at
// once.
bool FileCaptureLayer::wait_delivered(Duration limit) const {
  std::unique_lock lock(progress_->mutex);
  return progress_->changed.wait_for(lock, limit, [&] { return progress_->delivered; });
}

}  // namespace duz::audio
