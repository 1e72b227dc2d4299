/*
 * Tests raw capture from its pure helpers up to the whole thread body. The helpers decode a device
 * format, convert sample bytes to float and look up an endpoint by name. The thread tests start
 * the real body on a fake backend that replays scripted packets, wait for its start-up report,
 * join it, and then read the ring, the counters, the log and what the fake recorded. The sample
 * rate and the error flag are shared with other streams, so tests set or reset them around a run.
 * Unless a test stops the thread itself, the fake raises the stop flag when its script runs out.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "audio/capture.hpp"
#include "audio/raw_capture.hpp"
#include "fake_capture.hpp"
#include "util/log.hpp"

namespace duz::audio {
namespace {

using fake::FakeRawBackend;
using fake::FakeRawPacket;

TEST(DecodeRawMixFormat, AcceptsTheFourLayoutsAndChecksTheFrameSize) {
  using E = RawEncoding;
  struct Case {
    RawFormatDescription in;
    tl::expected<RawMixFormat, CaptureError> out;
  };
  // An unusable format is reported with the kind Unsupported, whichever check refused it.
  auto unsupported = [](const char* text) { return tl::unexpected(CaptureError{text, CaptureErrorKind::Unsupported}); };
  // The stated frame size must equal channels times bytes per sample, after a channel count of 0
  // is taken as 1. In the last case 2 channels of 2 bytes make 4, so a frame size of 6 is refused.
  const std::vector<Case> cases{
      {{E::SignedInteger, "S16_LE", 16, 2, 48000, 4}, RawMixFormat{2, 4, 48000, RawSampleFormat::I16}},
      {{E::SignedInteger, "S24_3LE", 24, 1, 44100, 3}, RawMixFormat{1, 3, 44100, RawSampleFormat::Packed24}},
      {{E::SignedInteger, "S32_LE", 32, 2, 96000, 8}, RawMixFormat{2, 8, 96000, RawSampleFormat::I32}},
      {{E::Float, "FLOAT_LE", 32, 2, 48000, 8}, RawMixFormat{2, 8, 48000, RawSampleFormat::F32}},
      {{E::Float, "FLOAT_LE", 32, 0, 16000, 4}, RawMixFormat{1, 4, 16000, RawSampleFormat::F32}},  // 0 channels: 1
      {{E::Float, "FLOAT64_LE", 64, 1, 48000, 8}, unsupported("unsupported raw format: tag=FLOAT64_LE bits=64")},
      {{E::SignedInteger, "S8", 8, 1, 48000, 1}, unsupported("unsupported raw format: tag=S8 bits=8")},
      {{E::Other, "U16_LE", 16, 1, 48000, 2}, unsupported("unsupported raw format: tag=U16_LE bits=16")},
      {{E::SignedInteger, "S16_LE", 16, 2, 48000, 6},
       unsupported("frame size 6 disagrees with 2 channels of I16 (4 bytes)")},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_raw_mix_format(c.in), c.out) << c.in.name;
}

TEST(ConvertRawSamples, ScalesEachLayoutByItsPowerOfTwo) {
  std::vector<float> out;
  // Little-endian 24-bit values: 0x800000 is -8388608, 0x7FFFFF is 8388607, and the last is 1. The
  // first comes out as -1.0 only if the top bit is extended as a sign.
  const std::vector<std::uint8_t> packed{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00};
  convert_raw_samples({1, 3, 48000, RawSampleFormat::Packed24}, packed, 3, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f}));

  // 0x8000 is -32768, 0x7FFF is 32767 and 0x4000 is 16384. Dividing by 32768 makes the negative
  // end exactly -1.0, while the positive end stays just below 1.0.
  const std::vector<std::uint8_t> i16{0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40};
  convert_raw_samples({1, 2, 48000, RawSampleFormat::I16}, i16, 3, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.5f}));

  // 24 valid bits in a 32-bit container read as 32-bit integers.
  const std::vector<std::uint8_t> i32{0x00, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x40};
  // The second value is 0x40000100, which is half of the range plus 256. The low byte is read
  // along with the rest, so no shift for 24 valid bits is applied.
  convert_raw_samples({1, 4, 48000, RawSampleFormat::I32}, i32, 2, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.5f + 256.0f / 2147483648.0f}));

  const auto f32 = fake::f32_bytes({0.25f, -2.5f});
  // One frame of two channels gives two samples, still interleaved. Float samples pass through
  // unscaled and unclamped, as -2.5 shows. The vector is reused from the calls above, so each call
  // must replace its contents.
  convert_raw_samples({2, 8, 48000, RawSampleFormat::F32}, f32, 1, out);
  EXPECT_EQ(out, (std::vector<float>{0.25f, -2.5f}));
}

TEST(FindCaptureEndpoint, NamesMatchExactlyElseTheDefaultIsReportedUnmatched) {
  fake::FakeDirectory dir;
  // An endpoint that could not be read sits between two with the same name: it must not spoil the
  // lookup, and the first of the equal names wins.
  dir.endpoints = {CaptureEndpoint{"Desk Mic", "hw:1,0", false, 48000, 2, ""}, tl::unexpected(std::string("gone")),
                   CaptureEndpoint{"Desk Mic", "hw:2,0", false, 48000, 2, ""}};
  dir.default_endpoint = CaptureEndpoint{"", "hw:0,0", false, 44100, 2, ""};
  auto named = find_capture_endpoint(dir, "Desk Mic");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->matched);
  EXPECT_EQ(named->address, "hw:1,0");
  // The caller must test `matched` to tell a fallback from the device it asked for. An empty
  // endpoint name is replaced by a placeholder.
  for (const char* name : {"", "default", "Other"}) {
    auto fallback = find_capture_endpoint(dir, name);
    ASSERT_TRUE(fallback);
    EXPECT_FALSE(fallback->matched);
    EXPECT_EQ(fallback->name, "<unnamed>");
  }
  dir.list_error = "Connection refused";
  // A named lookup that cannot list the endpoints fails, although a default endpoint is still
  // available here.
  EXPECT_EQ(find_capture_endpoint(dir, "Desk Mic").error(), "could not enumerate capture endpoints: Connection refused");
  dir.default_endpoint = tl::unexpected(std::string("no sources"));
  // The listing error is still set, yet the error reported is the default's: an empty name does
  // not depend on the listing.
  EXPECT_EQ(find_capture_endpoint(dir, "").error(), "no default capture endpoint: no sources");
}

// Holds what one run of the thread needs. run() moves the ring's producer out, so a test that runs
// twice must install a new ring first. It also installs a new backend, since the fake's
// observations add up.
struct RawThread : ::testing::Test {
  std::shared_ptr<FakeRawBackend> backend = std::make_shared<FakeRawBackend>();
  CaptureRingHalves ring = new_capture_ring();
  ProbeSlotHandle slot = new_probe_slot();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  void SetUp() override {
    // Without this the thread would go on waiting after the last scripted packet, and join() would
    // not return.
    backend->stop_when_done = stop;
    reset_capture_counters();
    stream_error_flag().store(false);
  }
  // Runs the thread body to its end; answers its start-up report.
  RawStartup run(std::string device = "default") {
    auto [tx, rx] = oneshot<RawStartup>();
    RawCaptureInputs inputs{std::move(device), std::move(ring.producer), ring.producer_dropped, slot, stop,
                            std::move(tx), backend};
    std::thread thread(raw_capture_thread, std::move(inputs));
    // The report arrives once start-up has succeeded or failed, while the body may still be
    // capturing.
    auto startup = rx.recv_timeout(std::chrono::seconds(10));
    // After the join, the ring and the fake's plain fields can be read without racing the thread.
    thread.join();
    EXPECT_TRUE(startup.has_value());
    return startup ? *startup : RawStartup{CaptureError{"no report", CaptureErrorKind::Other}};
  }
  std::vector<float> drain() {
    std::vector<float> out(kCaptureRingCapacity);
    // pop() answers how many samples it wrote, and the rest of the vector is cut off.
    out.resize(ring.consumer.pop(out));
    return out;
  }
};

TEST_F(RawThread, StereoFloatPacketsReachTheRingAsMonoAndCount) {
  log::ScopedLogCapture logs;
  backend->default_endpoint = CaptureEndpoint{"Desk Mic", "hw:1,0", false, 48000, 2, ""};
  std::vector<float> stereo;
  for (int i = 0; i < 480; ++i) {
    stereo.push_back(0.5f);
    stereo.push_back(0.25f);
  }
  // Three wake-ups: two packets at once, then a silent packet without bytes and an empty one, then
  // a packet marked as a discontinuity.
  backend->script.wakeups = {{FakeRawPacket{fake::f32_bytes(stereo), 480}, FakeRawPacket{fake::f32_bytes(stereo), 480}},
                             {FakeRawPacket{{}, 480, true}, FakeRawPacket{{}, 0}},
                             {FakeRawPacket{fake::f32_bytes(stereo), 480, false, true}}};
  const auto startup = run();
  ASSERT_TRUE(std::holds_alternative<RawStartupSuccess>(startup));
  EXPECT_EQ(std::get<RawStartupSuccess>(startup).sample_rate, 48000u);
  EXPECT_EQ(std::get<RawStartupSuccess>(startup).name, "Desk Mic");
  EXPECT_TRUE(logs.contains("raw capture: Desk Mic 48000Hz 2ch F32", log::Level::Info));
  EXPECT_EQ(capture_sample_rate().load(), 48000u);

  const auto mono = drain();
  ASSERT_EQ(mono.size(), 4u * 480u);
  // The mean of the two channels: (0.5 + 0.25) / 2.
  EXPECT_FLOAT_EQ(mono[0], 0.375f);
  EXPECT_EQ(mono[2 * 480], 0.0f);  // the silent packet is zeros whatever it holds
  // Five packets were scripted, but the one with 0 frames does not count, which leaves 4 buffers
  // of 480 frames. The single gap comes from the discontinuity mark.
  EXPECT_EQ(read_capture_counters(), (CaptureCounterValues{4, 1920, 1, 0}));
  EXPECT_FALSE(stream_error_flag().load());
  EXPECT_TRUE(backend->device_closed);
  EXPECT_EQ(backend->realtime_released, 1);
  // The wait is bounded, so a silent device cannot keep the thread from looking at its stop flag.
  for (auto w : backend->waits) EXPECT_EQ(w, std::chrono::milliseconds(200));
  // The stereo stream fed the channel probe, whose window was not full yet.
  EXPECT_FALSE(slot->ready.load());
}

// The device lost frames before the second packet (an overrun): one gap in the timing counters,
// but raw capture never counts lost frames, so the loss is reported once.
TEST_F(RawThread, AnOverrunCountsAGapAndNoLostFrames) {
  backend->default_endpoint = CaptureEndpoint{"Desk Mic", "hw:1,0", false, 48000, 2, ""};
  const std::vector<float> stereo(960, 0.1f);
  FakeRawPacket late{fake::f32_bytes(stereo), 480, false, true};
  late.delay = std::chrono::milliseconds(60);  // 2880 frames of time for 480 frames read
  backend->script.wakeups = {{FakeRawPacket{fake::f32_bytes(stereo), 480}}, {late}};
  ASSERT_TRUE(std::holds_alternative<RawStartupSuccess>(run()));
  EXPECT_EQ(drain().size(), 960u);
  // By the allowance rule alone, 60 ms against 16 ms would be 44 ms too late, or 2112 lost frames.
  // The last value stays 0, and the mark and the delay together make one gap, not two.
  EXPECT_EQ(read_capture_counters(), (CaptureCounterValues{2, 960, 1, 0}));
}

TEST_F(RawThread, SettingTheStopFlagEndsTheThreadAfterOneWait) {
  // The fake must not raise the flag here, so that only the test's own store can end the thread.
  // run() does not fit, because it joins before the test could act.
  backend->stop_when_done = nullptr;
  backend->script.wakeups.clear();
  auto [tx, rx] = oneshot<RawStartup>();
  RawCaptureInputs inputs{"default", std::move(ring.producer), ring.producer_dropped, slot, stop, std::move(tx), backend};
  std::thread thread(raw_capture_thread, std::move(inputs));
  // Stopping before the report could end start-up instead of the capture loop under test.
  ASSERT_TRUE(rx.recv_timeout(std::chrono::seconds(10)));
  stop->store(true);
  thread.join();  // the fake's waits return at once, so the thread leaves at its next stop test
  EXPECT_TRUE(backend->device_closed);
}

TEST_F(RawThread, ADeviceThatIsNeverEmptyStillStopsOnTheFlag) {
  backend->stop_when_done = nullptr;
  // Packets never run out, so the thread cannot count on getting back to its wait. The flag must
  // also be tested between packets.
  backend->script.endless = FakeRawPacket{fake::f32_bytes({0.5f, 0.5f}), 1};
  auto [tx, rx] = oneshot<RawStartup>();
  RawCaptureInputs inputs{"default", std::move(ring.producer), ring.producer_dropped, slot, stop, std::move(tx), backend};
  std::thread thread(raw_capture_thread, std::move(inputs));
  ASSERT_TRUE(rx.recv_timeout(std::chrono::seconds(10)));
  while (ring.consumer.available() < 1000) std::this_thread::yield();
  // By now a thousand mono samples have arrived, one from each packet, so the thread is well
  // inside its capture loop.
  stop->store(true);
  thread.join();
  EXPECT_TRUE(backend->device_closed);
}

TEST_F(RawThread, AThreadGivenUpOnLeavesTheStreamValuesOfItsReplacementAlone) {
  // The engine stopped waiting and opened a shared-mode stream at 44.1 kHz, which has since
  // reported an error; the raw thread gets on late and stops at its next step without
  // opening the device the shared-mode stream now uses.
  capture_sample_rate().store(44100);
  stream_error_flag().store(true);
  stop->store(true);
  // The flag is already up when the thread starts, so the outcome does not depend on timing.
  auto report = run();
  ASSERT_TRUE(std::holds_alternative<CaptureError>(report));
  EXPECT_EQ(std::get<CaptureError>(report).message, "raw capture stopped");
  // Neither the rate nor the error flag may be touched before the raw stream is really running,
  // since both now describe another stream.
  EXPECT_EQ(capture_sample_rate().load(), 44100u);
  EXPECT_TRUE(stream_error_flag().load());
  EXPECT_FALSE(backend->activated);
  // Put back so that the raised flag does not leak into later tests.
  stream_error_flag().store(false);
}

TEST_F(RawThread, ARefusedBoostIsADebugLineAndCaptureGoesOn) {
  log::ScopedLogCapture logs;
  backend->realtime_granted = false;
  backend->script.wakeups = {{FakeRawPacket{fake::f32_bytes({0.1f, 0.1f}), 1}}};
  ASSERT_TRUE(std::holds_alternative<RawStartupSuccess>(run()));
  EXPECT_TRUE(logs.contains("raw capture: MMCSS boost unavailable", log::Level::Debug));
  EXPECT_EQ(drain().size(), 1u);
  // Only a boost that was granted is released; the run above that was granted one releases it
  // once.
  EXPECT_EQ(backend->realtime_released, 0);
}

TEST_F(RawThread, EveryStartUpStepFailsWithItsContext) {
  struct Case {
    const char* step;
    const char* text;
    CaptureErrorKind kind;
  };
  // Each key makes one step of the fake's start-up fail, and the text shows which context the
  // thread puts before the system's message.
  const std::vector<Case> cases{
      {"raw", "raw mode was refused: Invalid argument", CaptureErrorKind::Unsupported},
      {"format", "could not read the raw mix format: Invalid argument", CaptureErrorKind::Unsupported},
      {"initialise", "could not initialise the raw stream: Invalid argument", CaptureErrorKind::Unsupported},
      {"event", "could not create the stream event: Invalid argument", CaptureErrorKind::Unsupported},
      {"attach", "could not attach the stream event: Invalid argument", CaptureErrorKind::Unsupported},
      {"client", "could not obtain the capture client: Invalid argument", CaptureErrorKind::Unsupported},
      {"start", "could not start the raw stream: Invalid argument", CaptureErrorKind::Unsupported},
  };
  for (const auto& c : cases) {
    // A new fake, so that device_closed cannot be left over from the previous step.
    backend = std::make_shared<FakeRawBackend>();
    ring = new_capture_ring();
    backend->script.step_errors[c.step] = OsError{EINVAL, "Invalid argument"};
    const auto startup = run();
    ASSERT_TRUE(std::holds_alternative<CaptureError>(startup)) << c.step;
    EXPECT_EQ(std::get<CaptureError>(startup), (CaptureError{c.text, c.kind})) << c.step;
    // Holds from the first step on: once activated, the device is closed on each of these failure
    // paths.
    EXPECT_TRUE(backend->device_closed) << c.step;
  }
}

TEST_F(RawThread, DeviceLookupFailuresComeBeforeActivation) {
  backend->directory_error = OsError{ECONNREFUSED, "Connection refused"};
  auto startup = run();
  // No stop flag is wired for the replaced backends in this test; a failed start-up ends the
  // thread by itself.
  EXPECT_EQ(std::get<CaptureError>(startup),
            (CaptureError{"device enumerator unavailable: Connection refused", CaptureErrorKind::Other}));

  backend = std::make_shared<FakeRawBackend>();
  ring = new_capture_ring();
  backend->endpoints = {CaptureEndpoint{"Desk Mic", "hw:1,0", false, 48000, 2, ""}};
  startup = run("Headset");  // a default exists, but raw capture never substitutes it
  // The lookup answers an unmatched default, which the thread turns into an error naming the
  // device that was asked for.
  EXPECT_EQ(std::get<CaptureError>(startup), (CaptureError{"Device 'Headset' not found", CaptureErrorKind::DeviceUnavailable}));
  EXPECT_FALSE(backend->activated);

  backend = std::make_shared<FakeRawBackend>();
  ring = new_capture_ring();
  // A busy device gets its own error kind, so callers can tell it from one that lacks raw support.
  backend->activate_error = OsError{EBUSY, "Device or resource busy"};
  startup = run();
  EXPECT_EQ(std::get<CaptureError>(startup),
            (CaptureError{"could not activate the audio client: Device or resource busy", CaptureErrorKind::DeviceBusy}));

  backend = std::make_shared<FakeRawBackend>();
  ring = new_capture_ring();
  // S24_LE holds 24 bits in a 32-bit container, so it is decoded as I32: 2 channels of 4 bytes
  // make 8, not the 4 given. The decoder's text is passed on without a prefix.
  backend->script.format = RawFormatDescription{RawEncoding::SignedInteger, "S24_LE", 32, 2, 48000, 4};
  startup = run();
  EXPECT_EQ(std::get<CaptureError>(startup),
            (CaptureError{"frame size 4 disagrees with 2 channels of I32 (8 bytes)", CaptureErrorKind::Unsupported}));
}

TEST_F(RawThread, ALoopFailureIsLoggedFlaggedAndEndsTheThread) {
  struct Case {
    // A pointer to the script field that holds the error, so one loop body serves all three calls.
    std::optional<OsError> fake::FakeRawScript::*field;
    const char* text;
  };
  const std::vector<Case> cases{
      {&fake::FakeRawScript::size_error, "raw capture stream failed: GetNextPacketSize: No such device"},
      {&fake::FakeRawScript::buffer_error, "raw capture stream failed: GetBuffer: No such device"},
      {&fake::FakeRawScript::release_error, "raw capture stream failed: ReleaseBuffer: No such device"},
  };
  for (const auto& c : cases) {
    log::ScopedLogCapture logs;
    backend = std::make_shared<FakeRawBackend>();
    // A fallback: if the failure went unnoticed, the wake-ups would run out and raise the flag.
    // The run would then still end, and the last check of the loop would fail.
    backend->stop_when_done = stop;
    stop->store(false);
    stream_error_flag().store(false);
    ring = new_capture_ring();
    backend->script.wakeups = {{FakeRawPacket{fake::f32_bytes({0.1f, 0.1f}), 1}}, {}};
    backend->script.*c.field = OsError{ENODEV, "No such device"};
    // Start-up has already been reported as a success when the first packet fails, so the log and
    // the error flag carry the failure instead.
    ASSERT_TRUE(std::holds_alternative<RawStartupSuccess>(run()));
    // Exactly one line, so the failure is not logged again on the way out.
    EXPECT_EQ(logs.count(c.text), 1u) << c.text;
    EXPECT_TRUE(stream_error_flag().load()) << c.text;
    EXPECT_FALSE(stop->load()) << "the thread ended by itself, not by the stop flag";
  }
}

}  // namespace
}  // namespace duz::audio
