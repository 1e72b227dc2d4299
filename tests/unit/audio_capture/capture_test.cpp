/*
 * Tests the path from a device buffer to mono float samples in the ring. Some tests call the
 * down-mix directly, while the fixture's tests open a stream on a fake layer and deliver buffers
 * or failures through its live stream. They check sample conversion, what opening logs and stores,
 * how errors are mapped, and that repeated callbacks do not allocate. The error flag, sample rate
 * and timing counters are reached through free functions and outlast a stream, so tests set or
 * reset them first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "alloc_counter.hpp"
#include "audio/capture.hpp"
#include "fake_capture.hpp"
#include "util/log.hpp"

namespace duz::audio {
namespace {

// A single pop with room for a full default ring takes everything stored there; the vector is then
// cut to the returned number, so an empty ring gives an empty vector.
std::vector<float> drain(CaptureConsumer& consumer) {
  std::vector<float> out(kCaptureRingCapacity);
  out.resize(consumer.pop(out));
  return out;
}

struct DownMixCase {
  const char* label;
  std::uint64_t channels;
  std::vector<float> in;
  std::vector<float> mono;
};

// Each group's sum is divided by the channel count even when the last group is short. Five stereo
// samples end with 0.8 alone, giving 0.8 / 2 = 0.4. With nine channels, eight times 0.9 plus 0 is
// 7.2, and 7.2 / 9 = 0.8.
TEST(ProcessCaptureBuffer, DownMixesByAveragingEveryGroupOverTheFullChannelCount) {
  const std::vector<DownMixCase> cases{
      {"mono passes unchanged", 1, {0.5f, -0.25f, 1.5f}, {0.5f, -0.25f, 1.5f}},
      {"zero channels count as mono", 0, {0.1f, 0.2f}, {0.1f, 0.2f}},
      {"x and -x cancel", 2, {0.3f, -0.3f, -0.7f, 0.7f}, {0.0f, 0.0f}},
      {"5 stereo samples: the last is halved", 2, {0.2f, 0.4f, 1.0f, 0.0f, 0.8f}, {0.3f, 0.5f, 0.4f}},
      {"9 channels average all", 9, {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.0f}, {0.8f}},
  };
  for (const auto& c : cases) {
    auto ring = new_capture_ring();
    auto probe = new_channel_probe_buffer(c.channels, 48000, nullptr);
    process_capture_buffer(probe, ring.producer, ring.producer_dropped, c.channels, c.in);
    const auto out = drain(ring.consumer);
    ASSERT_EQ(out.size(), c.mono.size()) << c.label;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.mono[i], 1e-6) << c.label << " #" << i;
  }
}

struct StreamFixture : ::testing::Test {
  fake::FakeCaptureLayer layer;
  CaptureRingHalves ring = new_capture_ring();

  CaptureDevice device(SampleFormat format, std::uint16_t channels = 1, std::uint32_t rate = 48000) {
    return CaptureDevice{std::make_shared<fake::FakeLayerDevice>(fake::FakeDeviceScript{}),
                         StreamConfig{rate, channels, std::nullopt}, new_probe_slot(), format};
  }
  // Moves the fixture's producer into the stream, so a test that opens a second stream must assign
  // a new ring first. On failure it records the message and returns null instead of ending the
  // test.
  std::unique_ptr<LayerStream> open(const CaptureDevice& d) {
    auto stream = open_input_stream(layer, d, std::move(ring.producer), ring.producer_dropped);
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().message);
    return stream ? std::move(*stream) : nullptr;
  }
  void SetUp() override {
    // The flag and counters are shared by the tests in this process, so what an earlier test left
    // there must be cleared.
    stream_error_flag().store(false);
    reset_capture_counters();
  }
};

// Signed samples are divided by 32767, so -32768 gives -1.0000305, slightly beyond -1, and must
// not be clamped. Unsigned samples map 0..65535 onto -1..1: 32768 gives 2 * 32768 / 65535 - 1,
// about 0.0000153, so the middle value is not exactly zero.
TEST_F(StreamFixture, IntegerFormatsConvertWithoutClamping) {
  {
    auto stream = open(device(SampleFormat::I16));
    const std::int16_t in[] = {-32768, 32767, 0};
    layer.live_stream->deliver(in, 3, Instant{});
    const auto out = drain(ring.consumer);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[0], -1.0000305f);
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 0.0f);
  }
  // The first stream took the old producer, so the second one needs a fresh ring.
  ring = new_capture_ring();
  {
    auto stream = open(device(SampleFormat::U16));
    const std::uint16_t in[] = {0, 65535, 32768};
    layer.live_stream->deliver(in, 3, Instant{});
    const auto out = drain(ring.consumer);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[0], -1.0f);
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    EXPECT_NEAR(out[2], 0.0000153f, 1e-7);
    EXPECT_NE(out[2], 0.0f);
  }
}

TEST_F(StreamFixture, OpeningLogsTheNegotiationClearsTheErrorFlagAndStoresTheRate) {
  log::ScopedLogCapture logs;
  stream_error_flag().store(true);
  auto stream = open(device(SampleFormat::F32, 2, 44100));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(logs.contains("capture: negotiated 44100Hz 2ch F32", log::Level::Info));
  EXPECT_FALSE(stream_error_flag().load());
  EXPECT_EQ(capture_sample_rate().load(), 44100u);
  EXPECT_EQ(layer.built_config, (StreamConfig{44100, 2, std::nullopt}));
  EXPECT_TRUE(layer.live_stream->playing());
  // Each buffer counts in the timing counters with its frame count.
  const float in[] = {0.1f, 0.1f, 0.2f, 0.2f};
  // Four interleaved samples in two channels make two frames, which is what the counter must show.
  layer.live_stream->deliver(in, 4, Instant{});
  EXPECT_EQ(read_capture_counters().callback_frames, 2u);
}

// Pins the order of steps in opening: the log line and the clearing of the flag come before the
// format check, while storing the rate and building the stream come after it. The earlier rate of
// 16000 therefore survives the refusal.
TEST_F(StreamFixture, AFormatOutsideTheThreeIsRefusedAfterTheLogLine) {
  log::ScopedLogCapture logs;
  capture_sample_rate().store(16000);
  stream_error_flag().store(true);
  auto stream = open_input_stream(layer, device(SampleFormat::I24, 1, 96000), std::move(ring.producer), ring.producer_dropped);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (CaptureError{"Unsupported input sample format: I24", CaptureErrorKind::Unsupported}));
  EXPECT_TRUE(logs.contains("capture: negotiated 96000Hz 1ch I24"));
  EXPECT_FALSE(stream_error_flag().load());
  EXPECT_EQ(capture_sample_rate().load(), 16000u);
  EXPECT_EQ(layer.streams_built, 0);
}

TEST_F(StreamFixture, BuildAndPlayFailuresMapThroughTheLayerCategories) {
  layer.build_error = LayerError{LayerErrorCategory::ConfigurationNotSupported, std::nullopt};
  auto built = open_input_stream(layer, device(SampleFormat::F32), std::move(ring.producer), ring.producer_dropped);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, CaptureErrorKind::Unsupported);
  EXPECT_EQ(built.error().message, "The requested stream configuration is not supported by the device.");

  layer.build_error.reset();
  layer.play_error = LayerError{LayerErrorCategory::DeviceBusy, std::string("source is suspended")};
  // The failed attempt above was given the producer, so a new ring is needed before trying again.
  ring = new_capture_ring();
  auto played = open_input_stream(layer, device(SampleFormat::F32), std::move(ring.producer), ring.producer_dropped);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), (CaptureError{"source is suspended", CaptureErrorKind::DeviceBusy}));
  EXPECT_EQ(layer.live_stream, nullptr);  // the failed stream was released
}

TEST_F(StreamFixture, AStreamFailureLogsOnceAndSetsTheFlagWithoutClosingAnything) {
  log::ScopedLogCapture logs;
  auto stream = open(device(SampleFormat::F32));
  layer.live_stream->fail(LayerError{LayerErrorCategory::DeviceNotAvailable, std::nullopt});
  EXPECT_TRUE(stream_error_flag().load());
  EXPECT_EQ(logs.count("Audio stream error: The requested audio device is not available. It may have been disconnected."), 1u);
  EXPECT_NE(layer.live_stream, nullptr);
}

TEST_F(StreamFixture, TheSteadyStateAllocatesNothing) {
  {
    testing::AllocationCounter counter;  // the counter itself sees allocations
    auto p = std::make_unique<int>(1);
    EXPECT_EQ(counter.count(), 1u);
  }
  auto stream = open(device(SampleFormat::I16, 2));
  // 960 samples in two channels are 480 frames, or 10 ms at 48 kHz. Advancing t by 10 ms per
  // buffer therefore looks like an unbroken stream, and no gap is counted.
  std::vector<std::int16_t> buffer(960, 1200);
  std::vector<float> sink(4096);
  Instant t{};
  layer.live_stream->deliver(buffer.data(), buffer.size(), t);  // the first buffer may size things
  std::size_t allocations = 0;
  {
    testing::AllocationCounter counter;
    for (int i = 0; i < 200; ++i) {
      t += std::chrono::milliseconds(10);
      layer.live_stream->deliver(buffer.data(), buffer.size(), t);
      // Without this pop, 201 buffers of 480 mono samples would come to 96480, more than the
      // ring's 96000.
      ring.consumer.pop(sink);
    }
    // The count is copied out so that the assertions, which may allocate themselves, run after the
    // counter is gone.
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  // One warm-up buffer plus the 200 in the loop.
  EXPECT_EQ(read_capture_counters().callback_count, 201u);
  EXPECT_EQ(read_capture_counters().callback_gaps, 0u);
}

TEST_F(StreamFixture, ABufferLargerThanTheScratchGrowsItOnce) {
  auto stream = open(device(SampleFormat::F32, 2));
  std::vector<float> big(2 * 10000, 0.5f);
  layer.live_stream->deliver(big.data(), big.size(), Instant{});
  EXPECT_EQ(drain(ring.consumer).size(), 10000u);
  std::size_t allocations = 0;
  {
    testing::AllocationCounter counter;
    // 10000 frames last about 208 ms at 48 kHz, so the second buffer arrives on time. It has the
    // size of the first, so the scratch space grown then must be enough.
    layer.live_stream->deliver(big.data(), big.size(), Instant{} + std::chrono::milliseconds(208));
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace duz::audio
