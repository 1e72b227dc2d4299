#pragma once
// A shared-mode capture layer over samples read from a file, so that a recording can run
// through the real capture engine and analysis thread: the replay tool's engine mode, and the
// test build's WAV microphone. It offers one input device (the given name, the file's rate and
// channel count, f32, also the default device) whose every stream delivers the file from its
// start in 10 ms buffers, either in real time or as fast as the analysis thread takes them,
// and then falls silent: it stops delivering, or goes on delivering silence in real time like
// a muted microphone.
//
// The pace of the drained mode comes from the analysis thread's clock: the thread reads it
// once when a session begins and once per block it processes, so a read after a buffer
// went out means the buffer has been taken. The clock reports the file's position (the end
// of the frames delivered so far), which gives telemetry the same time line as the offline
// replay. Without that clock (real time only) a stream starts at once and stamps its buffers
// with the system clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/capture_layer.hpp"
#include "util/clock.hpp"

namespace duz::audio {

// The recording as the layer offers it.
struct FileSource {
  std::string device_name;
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

enum class Pacing : std::uint8_t {
  RealTime,  // one buffer every 10 ms of the system clock
  Drained,   // the next buffer once the analysis thread has taken the last one
};

// What a stream does once the whole file is out.
enum class AfterEnd : std::uint8_t {
  Stop,     // delivers nothing more
  Silence,  // delivers silent buffers in real time until the stream is destroyed
};

// The file's time line: now() is the origin plus the duration of the frames delivered.
class FilePositionClock final : public Clock {
 public:
  explicit FilePositionClock(std::uint32_t sample_rate);
  Instant now() const override;  // counts as a read
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(Instant deadline) override;

  Instant origin() const { return origin_; }
  // The position without counting a read.
  Instant position() const;
  // What the last read answered (the analysis thread's idea of the current block's end).
  Instant last_read() const;
  void set_delivered(std::uint64_t frames);
  std::uint64_t reads() const;
  // Blocks (in real time, at most `limit`) until the clock was read more than `seen` times
  // or `stop` is set; answers the read count.
  std::uint64_t wait_for_read(std::uint64_t seen, Duration limit, const std::atomic<bool>& stop) const;
  // Wakes the waiters (after `stop` was set).
  void wake() const;

 protected:
  Duration wait_slice(Instant deadline) const override;

 private:
  const Instant origin_;
  const std::uint32_t sample_rate_;
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  std::uint64_t delivered_ = 0;
  mutable std::uint64_t reads_ = 0;
  mutable Instant last_read_;
};

class FileCaptureLayer final : public CaptureLayer {
 public:
  // `clock` may be null with the real-time pace only.
  FileCaptureLayer(FileSource source, Pacing pacing, std::shared_ptr<FilePositionClock> clock,
                   AfterEnd after_end = AfterEnd::Stop);

  std::optional<LayerDeviceHandle> default_input_device() override { return device_; }
  tl::expected<std::vector<LayerDeviceHandle>, LayerError> devices() override {
    return std::vector<LayerDeviceHandle>{device_};
  }
  tl::expected<std::unique_ptr<LayerStream>, LayerError> build_input_stream(
      const LayerDevice& device, const StreamConfig& config, SampleFormat format,
      std::unique_ptr<CaptureSink> sink) override;

  // Blocks until a stream has delivered the whole file (at most `limit`); answers whether it has.
  bool wait_delivered(Duration limit) const;

 private:
  class Device;
  class Stream;
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool delivered = false;
  };

  std::shared_ptr<const FileSource> source_;
  Pacing pacing_;
  std::shared_ptr<FilePositionClock> clock_;
  AfterEnd after_end_;
  std::shared_ptr<const LayerDevice> device_;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

}  // namespace duz::audio
