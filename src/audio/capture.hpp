#pragma once
// The shared-mode capture stream: turns a device found by find_input_device into a running
// input stream and carries every buffer into the capture ring (converted to f32, probed,
// mixed down to mono, pushed; what does not fit is counted, never waited for). Raw capture
// feeds its packets through the same process_capture_buffer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "audio/capture_error.hpp"
#include "audio/capture_layer.hpp"
#include "audio/capture_ring.hpp"
#include "audio/devices.hpp"
#include "audio/health.hpp"

namespace duz::audio {

// Sample rate of the stream opened last (CAPTURE_SAMPLE_RATE); 0 until one opens.
std::atomic<std::uint32_t>& capture_sample_rate();
// Set when the open stream has reported a failure since it was opened (STREAM_ERROR_FLAG).
std::atomic<bool>& stream_error_flag();

// Per-stream state of a shared-mode data callback; the layer's capture thread alone uses it.
struct CaptureCallbackState {
  CallbackTiming timing;
  ChannelProbeBuffer probe_buffer;
  CaptureProducer producer;
  DroppedSamples dropped;
  std::uint64_t channels = 1;  // 0 counts as 1 wherever it divides
  std::vector<float> converted;  // f32 copy of an integer buffer; grows only for a larger buffer
};

// Interleaved frames to mono: each frame's channels summed in order and divided by the
// channel count (a shorter last frame too). `mono` grows only for a larger buffer.
void downmix_to_mono(std::span<const float> samples, std::uint64_t channels, std::vector<float>& mono);

// Channel probe, down-mix to mono into the probe's scratch, push, drop counting.
void process_capture_buffer(ChannelProbeBuffer& probe, CaptureProducer& producer, const DroppedSamples& dropped,
                            std::uint64_t channels, std::span<const float> samples);

// The data callbacks, one per accepted format; `info` carries the buffer's capture instant.
void on_capture_data_f32(CaptureCallbackState& state, std::span<const float> samples, const StreamBufferInfo& info);
void on_capture_data_i16(CaptureCallbackState& state, std::span<const std::int16_t> samples,
                         const StreamBufferInfo& info);
void on_capture_data_u16(CaptureCallbackState& state, std::span<const std::uint16_t> samples,
                         const StreamBufferInfo& info);

// A running stream's failure: logs "Audio stream error: {}" and sets the stream error flag.
void on_capture_stream_error(const LayerError& error);

// Builds and starts the stream for `device` (which the caller keeps). Takes the producer
// half and the counter handle in every case; on failure they are released.
tl::expected<std::unique_ptr<LayerStream>, CaptureError> open_input_stream(CaptureLayer& layer,
                                                                           const CaptureDevice& device,
                                                                           CaptureProducer producer,
                                                                           DroppedSamples dropped);

}  // namespace duz::audio
