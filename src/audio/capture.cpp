/*
 * Takes buffers from the audio device, turns them into mono float samples and pushes them into the
 * ring that the analysis thread reads. open_input_stream checks the format, moves the callback's
 * whole state into a sink for that format, and builds and starts the stream with it. Each buffer
 * then passes through timing, conversion where needed, the channel probe and the downmix, and
 * samples the ring has no room for are counted as dropped. The sample rate and the failure flag
 * are process-wide atomics, so they relate to the most recent opening rather than to one stream
 * object.
 */
#include "audio/capture.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace duz::audio {

// Reads 0 until a stream has been opened, and keeps the last rate after that stream is gone.
std::atomic<std::uint32_t>& capture_sample_rate() {
  static std::atomic<std::uint32_t> rate{0};
  return rate;
}

std::atomic<bool>& stream_error_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void downmix_to_mono(std::span<const float> samples, std::uint64_t channels, std::vector<float>& mono) {
  mono.clear();
  // A channel count of 0 is treated as 1, which keeps the divisions below defined.
  const std::size_t c = static_cast<std::size_t>(std::max<std::uint64_t>(channels, 1));
  if (c == 1) {
    mono.insert(mono.end(), samples.begin(), samples.end());
    return;
  }
  // Rounds up so that an incomplete last group gets a frame of its own: 7 samples in 2 channels
  // give 4 frames, of which 3 are whole, and the last holds the seventh sample divided by 2.
  const std::size_t frames = (samples.size() + c - 1) / c;
  // Memory is taken only when a buffer exceeds the largest one so far, which keeps allocation out
  // of the usual callback.
  if (frames > mono.capacity()) mono.reserve(frames);
  mono.resize(frames);  // within the capacity: no allocation
  const float divisor = static_cast<float>(c);
  const float* in = samples.data();
  const std::size_t whole = samples.size() / c;
  if (c == 2) {
    for (std::size_t f = 0; f < whole; ++f) mono[f] = (in[2 * f] + in[2 * f + 1]) / divisor;
  } else {
    for (std::size_t f = 0; f < whole; ++f) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < c; ++k) sum += in[f * c + k];
      mono[f] = sum / divisor;
    }
  }
  if (whole < frames) {  // a shorter last group, still divided by the full channel count
    float sum = 0.0f;
    for (std::size_t k = whole * c; k < samples.size(); ++k) sum += in[k];
    mono[whole] = sum / divisor;
  }
}

void process_capture_buffer(ChannelProbeBuffer& probe, CaptureProducer& producer, const DroppedSamples& dropped,
                            std::uint64_t channels, std::span<const float> samples) {
  // The probe is fed before the downmix because differences between channels can no longer be seen
  // in mono.
  accumulate_channel_probe(probe, samples);
  auto& mono = probe.mono;
  downmix_to_mono(samples, channels, mono);
  // The push may store fewer samples than it is given: if 400 of 480 fit, the other 80 are added
  // to the dropped count.
  const std::size_t stored = producer.push(mono);
  // Counted here alone: the engine reports the ring's overflow at the session's end, apart
  // from the frames the device never delivered (the timing counters).
  add_dropped(dropped, mono.size() - stored);
}

namespace {

std::uint64_t frames_of(const CaptureCallbackState& state, std::size_t samples) {
  // Rounds down, so an incomplete last group does not count as a frame for the timing, although
  // the downmix still makes one of it.
  return samples / std::max<std::uint64_t>(state.channels, 1);
}

template <typename T, typename Convert>
void on_integer_data(CaptureCallbackState& state, std::span<const T> samples, const StreamBufferInfo& info,
                     Convert convert) {
  record_callback_timing(state.timing, info.capture, frames_of(state, samples.size()));
  auto& out = state.converted;
  // open_input_stream reserves room beforehand, so growth happens only for a buffer larger than
  // expected.
  if (samples.size() > out.capacity()) out.reserve(samples.size());
  out.resize(samples.size());  // within the capacity: no allocation
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = convert(samples[i]);
  process_capture_buffer(state.probe_buffer, state.producer, state.dropped, state.channels, out);
}

// The sink the layer owns for one stream: forwards buffers of one format to its callback.
template <SampleFormat F>
class FormatSink final : public CaptureSink {
 public:
  explicit FormatSink(CaptureCallbackState state) : state_(std::move(state)) {}
  // The data pointer is cast without a check, so F must be the format the stream was built with.
  // The count is in samples over all channels, not in frames.
  void on_data(const void* data, std::size_t samples, const StreamBufferInfo& info) override {
    if constexpr (F == SampleFormat::F32) {
      on_capture_data_f32(state_, {static_cast<const float*>(data), samples}, info);
    } else if constexpr (F == SampleFormat::I16) {
      on_capture_data_i16(state_, {static_cast<const std::int16_t*>(data), samples}, info);
    } else {
      on_capture_data_u16(state_, {static_cast<const std::uint16_t*>(data), samples}, info);
    }
  }
  void on_error(const LayerError& error) override {
    // The flag is raised before the wake, because the reader looks at it once it is awake and
    // finds the ring empty.
    on_capture_stream_error(error);
    state_.producer.wake();  // the reader sleeps until samples come, and none will
  }

 private:
  CaptureCallbackState state_;
};

}  // namespace

void on_capture_data_f32(CaptureCallbackState& state, std::span<const float> samples, const StreamBufferInfo& info) {
  record_callback_timing(state.timing, info.capture, frames_of(state, samples.size()));
  process_capture_buffer(state.probe_buffer, state.producer, state.dropped, state.channels, samples);
}

void on_capture_data_i16(CaptureCallbackState& state, std::span<const std::int16_t> samples,
                         const StreamBufferInfo& info) {
  // Dividing by 32767 maps the highest value to exactly 1, while -32768 comes out slightly below
  // -1.
  on_integer_data(state, samples, info, [](std::int16_t v) { return static_cast<float>(v) / 32767.0f; });
}

// Unsigned samples have their silence at mid-range: 0 becomes -1, 65535 becomes 1, and 32768 lands
// just above 0.
void on_capture_data_u16(CaptureCallbackState& state, std::span<const std::uint16_t> samples,
                         const StreamBufferInfo& info) {
  on_integer_data(state, samples, info,
                  [](std::uint16_t v) { return (static_cast<float>(v) / 65535.0f) * 2.0f - 1.0f; });
}

// Just logs and raises the flag; acting on it is left to the analysis thread, which checks it
// while a session runs.
void on_capture_stream_error(const LayerError& error) {
  DUZ_ERROR(kCaptureTarget, "Audio stream error: {}", error.text());
  stream_error_flag().store(true, std::memory_order_relaxed);
}

tl::expected<std::unique_ptr<LayerStream>, CaptureError> open_input_stream(CaptureLayer& layer,
                                                                           const CaptureDevice& device,
                                                                           CaptureProducer producer,
                                                                           DroppedSamples dropped) {
  const StreamConfig& config = device.config;
  DUZ_INFO(kCaptureTarget, "capture: negotiated {}Hz {}ch {}", config.sample_rate, config.channels,
           sample_format_name(device.sample_format));
  // Cleared before the stream is built, so an earlier stream's failure is not taken for this
  // one's, and an error raised while starting is not wiped out.
  stream_error_flag().store(false, std::memory_order_relaxed);
  const SampleFormat format = device.sample_format;
  // Refused before the shared rate is changed, so that rate stays as it was. It also leaves F32 as
  // the one format that can reach the default case of the switch below.
  if (format != SampleFormat::F32 && format != SampleFormat::I16 && format != SampleFormat::U16) {
    return tl::unexpected(CaptureError{fmt::format("Unsupported input sample format: {}", sample_format_name(format)),
                                       CaptureErrorKind::Unsupported});
  }
  capture_sample_rate().store(config.sample_rate, std::memory_order_relaxed);

  CaptureCallbackState state;
  state.timing = CallbackTiming{std::nullopt, config.sample_rate};
  state.probe_buffer = new_channel_probe_buffer(config.channels, config.sample_rate, device.probe_slot);
  state.producer = std::move(producer);
  state.dropped = std::move(dropped);
  state.channels = config.channels;
  // This buffer holds samples of all channels before the downmix, hence the multiplication. Float
  // input is passed on directly and needs no such buffer.
  if (format != SampleFormat::F32) state.converted.reserve(kMonoScratchCapacity * std::max<std::size_t>(config.channels, 1));

  std::unique_ptr<CaptureSink> sink;
  switch (format) {
    case SampleFormat::I16: sink = std::make_unique<FormatSink<SampleFormat::I16>>(std::move(state)); break;
    case SampleFormat::U16: sink = std::make_unique<FormatSink<SampleFormat::U16>>(std::move(state)); break;
    default: sink = std::make_unique<FormatSink<SampleFormat::F32>>(std::move(state)); break;
  }
  auto stream = layer.build_input_stream(*device.device, config, format, std::move(sink));
  if (!stream) return tl::unexpected(map_layer_error(stream.error()));
  // If starting fails, the local owner destroys the built stream on return, so the caller gets
  // either a started stream or an error.
  if (auto played = (*stream)->play(); !played) return tl::unexpected(map_layer_error(played.error()));
  return std::move(*stream);
}

}  // namespace duz::audio
