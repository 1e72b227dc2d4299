/*
 * Feeds start, stop and config commands to AudioControl and checks what follows through the
 * recorded host events, the number of streams the fake shared layer built, and captured log lines.
 * The fixture owns the fake layer, host, clock and voice detector, and the options hand them to
 * each control while the test keeps its own hold on them. Time limits run on the fake clock, so a
 * test that needs one to expire puts the blocking call on a second thread and moves the clock from
 * the first. The two blocking raw backends hang in the directory lookup until the test releases
 * them. The last test goes without a control and pushes one buffer straight into a ring.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/capture.hpp"
#include "audio/control_loop.hpp"
#include "audio_test_support.hpp"
#include "engine_test_support.hpp"
#include "fake_capture.hpp"
#include "util/log.hpp"

namespace duz::audio {
namespace {

namespace cmd = core::services::audio_command;
using testing::ScriptedVoiceDetector;

// One mutex covers the settings, the recording flag and the log, because some tests run the
// control on a second thread.
class FakeHost final : public AudioHost {
 public:
  tl::expected<EngineSettings, std::string> load_settings() override {
    std::lock_guard lock(mutex);
    return settings;
  }
  // Hands back the flag as the test left it. With the flag set to false before the start, the
  // control sees a session that was already claimed by a stop and holds back its "recording:state
  // true" event.
  SessionRecord session_opened() override {
    std::lock_guard lock(mutex);
    log.push_back("opened");
    return {is_recording, 0};
  }
  // Clears the flag as well as returning false, so a test can tell from the host alone that the
  // open failed.
  SessionRecord session_open_failed() override {
    std::lock_guard lock(mutex);
    is_recording = false;
    return {false, 0};
  }
  void restore_ducking() override { record("restore"); }
  void emit_recording_state(bool recording, std::uint8_t) override {
    record(recording ? "recording:state true" : "recording:state false");
  }
  void emit_error(const std::string& text) override { record("error " + text); }
  void emit_mic_issue(const std::string& device) override { record("mic-issue " + device); }
  void emit_telemetry(const AudioTelemetryEvent&) override {}

  void record(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  // Leaves out the "opened" lines, so an expected list holds just the restore call and the emitted
  // events, and can be empty even though a session did open.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& l : log) {
      if (l != "opened") out.push_back(l);
    }
    return out;
  }

  std::mutex mutex;
  // Tests that change a setting do so before they build the control, since its constructor already
  // opens the warm standby stream.
  tl::expected<EngineSettings, std::string> settings = EngineSettings{};
  bool is_recording = true;
  std::vector<std::string> log;
};

// A raw device that never answers: its directory blocks until the test lets it go.
class SilentRawBackend final : public RawCaptureBackend {
 public:
  tl::expected<std::unique_ptr<EndpointDirectory>, OsError> open_directory() override {
    std::unique_lock lock(mutex);
    // The wait gives up the mutex while it sleeps; otherwise release() could never take it to set
    // the flag.
    released_cv.wait(lock, [&] { return released; });
    return tl::unexpected(OsError{5, "gone"});
  }
  tl::expected<std::unique_ptr<RawDevice>, OsError> activate(const CaptureEndpoint&) override {
    return tl::unexpected(OsError{5, "gone"});
  }
  bool acquire_realtime() override { return false; }
  void release_realtime() override {}
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
};

// A raw device that never comes up: the directory lookup hangs until the test lets it go, and
// then offers a device, which a thread that was told to stop must not go on to open.
class StuckRawBackend final : public RawCaptureBackend {
 public:
  class Directory final : public EndpointDirectory {
   public:
    tl::expected<std::vector<tl::expected<CaptureEndpoint, std::string>>, std::string> active_capture_endpoints()
        override {
      return std::vector<tl::expected<CaptureEndpoint, std::string>>{};
    }
    // Offers a usable endpoint, so that after the lookup returns just the stop request can keep
    // the thread from calling activate. A failed lookup would leave the activation count at 0 for
    // the wrong reason.
    tl::expected<CaptureEndpoint, std::string> default_capture_endpoint() override {
      return CaptureEndpoint{"Stuck Mic", "hw:9,0", false, 48000, 1, "stuck"};
    }
  };
  tl::expected<std::unique_ptr<EndpointDirectory>, OsError> open_directory() override {
    std::unique_lock lock(mutex);
    // Tells wait_entered() that the raw thread is now inside the lookup. Both flags share one
    // condition variable, so each wait checks its own predicate and each change notifies all
    // waiters.
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return std::unique_ptr<EndpointDirectory>(std::make_unique<Directory>());
  }
  tl::expected<std::unique_ptr<RawDevice>, OsError> activate(const CaptureEndpoint&) override {
    // Counted before the failure is returned, so even a refused attempt to open the device shows
    // up in the test.
    activations.fetch_add(1);
    return tl::unexpected(OsError{16, "busy"});
  }
  bool acquire_realtime() override { return false; }
  void release_realtime() override {}
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::atomic<int> activations{0};
};

// Moves the clock on until `done` holds: the waiter reads the clock when it likes.
void advance_until(FakeClock& clock, const std::atomic<bool>& done) {
  // Many small steps are used because an advance made before the waiter has read its starting time
  // does not count towards its deadline. The loop gives up after 2000 steps, which is 200 s of
  // fake time in at least 2 s of real time.
  for (int i = 0; i < 2000 && !done.load(); ++i) {
    clock.advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The command carries the sending ends and the test keeps the receiving ends, so the test can see
// when the control side has let go of the senders.
struct SessionChannels {
  cmd::Start start;
  Receiver<Utterance> utterances;
  Receiver<std::uint8_t> speech;
};

SessionChannels start_command(std::string device, bool raw = false) {
  auto [utx, urx] = channel<Utterance>();
  auto [stx, srx] = channel<std::uint8_t>();
  // The session ends on the caller's word, so these tests finish it with a Stop command and need
  // no detected silence.
  cmd::Start start{std::move(device), std::move(utx), std::move(stx), 16000, 4000, static_cast<std::uint8_t>(raw),
                   core::services::UtteranceEnd::Caller, 1};
  return {std::move(start), std::move(urx), std::move(srx)};
}

class ControlLoopTest : public ::testing::Test {
 protected:
  ControlLoopTest() {
    layer_->device_scripts = {fake::FakeDeviceScript{}};
    // The flag is shared by the whole process; a value left over from an earlier test would make a
    // healthy stream look failed.
    stream_error_flag().store(false);
  }
  EngineOptions options(std::shared_ptr<RawCaptureBackend> raw = nullptr) {
    EngineOptions o;
    o.backends.shared = layer_;
    o.backends.raw = std::move(raw);
    o.host = host_;
    o.clock = clock_;
    // Passed as a plain pointer to a fixture member. The controls live inside the test bodies, so
    // they are gone before the fixture and its detector are destroyed.
    o.detector = &detector_;
    return o;
  }
  bool closed(Receiver<Utterance>& rx) {
    // A timeout and a closed channel both give no value, so the error is checked too: true means
    // that the senders are gone and that no utterance came first.
    auto r = rx.recv_timeout(std::chrono::seconds(5));
    return !r && r.error() == RecvError::Closed;
  }

  std::shared_ptr<fake::FakeCaptureLayer> layer_ = std::make_shared<fake::FakeCaptureLayer>();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ScriptedVoiceDetector detector_{{}, 1};
};

TEST_F(ControlLoopTest, UnknownDeviceTellsTheMicrophoneCardAndClosesTheSession) {
  AudioControl control(options(std::make_shared<fake::FakeRawBackend>()));
  // Raw capture is asked for and a raw backend is present, yet an unknown name must still end in
  // the microphone event and not in a general error.
  auto s = start_command("NoSuchMic", true);
  control.handle(std::move(s.start));
  EXPECT_EQ(host_->events(), (std::vector<std::string>{"restore", "recording:state false", "mic-issue NoSuchMic"}));
  EXPECT_FALSE(host_->is_recording);
  EXPECT_TRUE(closed(s.utterances));
  EXPECT_EQ(control.engine().state(), EngineState::Idle);
}

TEST_F(ControlLoopTest, GeneralOpenFailureIsAnErrorEvent) {
  // An error of category Other goes to emit_error with its own text after the prefix, and no
  // microphone event is sent.
  layer_->build_error = LayerError{LayerErrorCategory::Other, std::string("server exploded")};
  AudioControl control(options());
  auto s = start_command("default");
  control.handle(std::move(s.start));
  EXPECT_EQ(host_->events(),
            (std::vector<std::string>{"restore", "recording:state false", "error Falha ao capturar áudio: server exploded"}));
}

TEST_F(ControlLoopTest, StopQueuedBeforeTheOpenFinishedGivesNoRecordingState) {
  AudioControl control(options());
  host_->is_recording = false;  // stop_and_commit claimed the session while the device opened
  log::ScopedLogCapture logs;
  auto s = start_command("default");
  control.handle(std::move(s.start));
  control.handle(cmd::Stop{});
  EXPECT_TRUE(host_->events().empty());
  EXPECT_TRUE(logs.contains("suppressing stale recording:state=true"));
  EXPECT_TRUE(closed(s.utterances));
  EXPECT_EQ(control.engine().state(), EngineState::Idle);
  EXPECT_FALSE(control.engine().stream_open());
}

TEST_F(ControlLoopTest, ConfigChangesDuringASessionReopenOnceAfterStop) {
  host_->settings->warm_mic = true;
  host_->settings->raw_capture = false;
  AudioControl control(options());
  EXPECT_EQ(layer_->streams_built, 1);  // the warm standby
  auto s = start_command("default");
  control.handle(std::move(s.start));
  EXPECT_EQ(layer_->streams_built, 1);  // kept
  control.handle(cmd::ConfigChanged{});
  // The second change must not queue a second reopen: the stream count goes from 1 to 2 at the
  // stop, not to 3.
  control.handle(cmd::ConfigChanged{});
  EXPECT_EQ(layer_->streams_built, 1);
  EXPECT_TRUE(control.config_deferred());
  control.handle(cmd::Stop{});
  EXPECT_EQ(layer_->streams_built, 2);
  EXPECT_FALSE(control.config_deferred());
  control.handle(cmd::Stop{});  // a stop with no session changes nothing
  EXPECT_EQ(layer_->streams_built, 2);
}

TEST_F(ControlLoopTest, WarmMicrophoneKeepsTheStreamAndHandsOverThePreroll) {
  host_->settings->warm_mic = true;
  host_->settings->raw_capture = false;
  AudioControl control(options());
  ASSERT_NE(layer_->live_stream, nullptr);
  // 1 s of idle audio at the device's 48 kHz reaches the pre-roll.
  const auto idle = testing::sine(300.0, 0.05, 48000, 48000.0);
  layer_->live_stream->deliver(idle.data(), idle.size(), clock_->now());
  // The samples are taken over by another thread, which the fake clock does not hurry along, so
  // real time is given for them to reach the pre-roll before the session starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto s = start_command("default");
  control.handle(std::move(s.start));
  EXPECT_EQ(layer_->streams_built, 1);
  control.handle(cmd::Stop{});
  auto u = s.utterances.recv_timeout(std::chrono::seconds(5));
  ASSERT_TRUE(u);
  // Nothing is delivered after the start, so all of this audio comes from the pre-roll. The 48000
  // samples at 48 kHz make about 16000 at 16 kHz, and the bound of 12000 leaves room for what
  // trimming and resampling take away.
  EXPECT_GT(u->size(), 12000u);
  EXPECT_TRUE(control.engine().stream_open());  // still warm
  EXPECT_EQ(host_->events(), (std::vector<std::string>{"recording:state true"}));
}

TEST_F(ControlLoopTest, RawModeThatNeverAnswersFallsBackAfterFiveSeconds) {
  auto raw = std::make_shared<SilentRawBackend>();
  AudioControl control(options(raw));
  log::ScopedLogCapture logs;
  auto s = start_command("default", true);
  // handle() blocks until the raw device answers or the limit passes, so it needs its own thread
  // while this one moves the clock.
  std::thread loop([&] { control.handle(std::move(s.start)); });
  // Gives handle() time to start its wait. If the clock moved first, the deadline would be counted
  // from the later time and the steps below would fall short of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // 4900 ms is just inside the 5 s limit, so no shared stream may exist yet; the further 200 ms
  // make 5100 ms and trigger the fallback.
  clock_->advance(std::chrono::milliseconds(4900));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(layer_->streams_built, 0);
  clock_->advance(std::chrono::milliseconds(200));
  loop.join();
  // Must come before the control is destroyed: shutdown waits for the raw thread on the fake
  // clock, which nobody moves any more.
  raw->release();
  EXPECT_EQ(layer_->streams_built, 1);
  EXPECT_TRUE(logs.contains(
      "raw capture unavailable (raw capture did not come up within 5s); falling back to the shared-mode path",
      log::Level::Warn));
  EXPECT_EQ(host_->events(), (std::vector<std::string>{"recording:state true"}));
}

TEST_F(ControlLoopTest, ARawThreadGivenUpOnStopsAtItsNextStepAndIsJoinedAtShutdown) {
  auto raw = std::make_shared<StuckRawBackend>();
  {
    AudioControl control(options(raw));
    auto s = start_command("default", true);
    std::atomic<bool> handled{false};
    std::thread loop([&] {
      control.handle(std::move(s.start));
      handled = true;
    });
    // The clock may move only once the raw thread is inside the lookup; otherwise the thread could
    // be told to stop before it ever got stuck.
    raw->wait_entered();
    advance_until(*clock_, handled);
    loop.join();
    EXPECT_EQ(layer_->streams_built, 1);  // the shared-mode stream took over
    // Released only after handle() has given up on the thread, so the lookup succeeds for a thread
    // that has already been told to stop.
    raw->release();
  }  // shutdown joins the thread
  EXPECT_EQ(raw->activations.load(), 0);  // the stop was obeyed: the device was never opened
  EXPECT_EQ(raw.use_count(), 1);          // and the thread has ended
}

TEST_F(ControlLoopTest, ShutdownWaitsForAStuckRawThreadOnlyWithinItsBound) {
  auto raw = std::make_shared<StuckRawBackend>();
  log::ScopedLogCapture logs;
  // Held by pointer so that a second thread can destroy it while this one moves the clock through
  // the shutdown's time limit.
  auto control = std::make_unique<AudioControl>(options(raw));
  auto s = start_command("default", true);
  std::atomic<bool> handled{false};
  std::thread loop([&] {
    control->handle(std::move(s.start));
    handled = true;
  });
  raw->wait_entered();
  advance_until(*clock_, handled);
  loop.join();
  std::atomic<bool> down{false};
  std::thread shutdown([&] {
    control.reset();
    down = true;
  });
  advance_until(*clock_, down);
  shutdown.join();
  EXPECT_TRUE(logs.contains("raw capture thread did not stop within 2000 ms; left to end by itself", log::Level::Warn));
  raw->release();  // the thread it left ends by itself, without opening the device
  // Nobody joins the abandoned thread, so the reference it holds to the backend is the sign that
  // it still runs. The poll lasts about 5 s of real time at most.
  for (int i = 0; i < 500 && raw.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(raw.use_count(), 1);
  EXPECT_EQ(raw->activations.load(), 0);
}

TEST_F(ControlLoopTest, EndSessionCountsOnlyTheSessionsDroppedSamples) {
  AudioControl control(options());
  auto s = start_command("default");
  control.handle(std::move(s.start));
  control.handle(cmd::Stop{});
  EXPECT_EQ(control.engine().end_session(), 0u);  // nothing live
  // One session was started, and the end_session() call with nothing live did not change the
  // count.
  EXPECT_EQ(control.engine().session_counter(), 1u);
  auto busy = start_command("default");
  control.handle(std::move(busy.start));
  // Called on the engine directly while a session is live: it is refused before any device
  // matters, and the text names the state that blocks it.
  auto refused = control.engine().open_capture("Other Mic", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CaptureErrorKind::EngineBusy);
  EXPECT_EQ(refused.error().text(), "the microphone is in use (Session)");
}

// One buffer larger than the ring: what does not fit is reported once, by the engine at the
// session's end, and not again as frames lost between buffers (no gap was seen).
TEST_F(ControlLoopTest, ARingOverflowIsReportedOnceAtTheSessionsEnd) {
  AudioControl control(options());
  auto s = start_command("default");
  control.handle(std::move(s.start));
  ASSERT_NE(layer_->live_stream, nullptr);
  // Delivered in a single call to an empty ring, so exactly the 4000 samples beyond its capacity
  // are lost.
  const std::vector<float> burst(kCaptureRingCapacity + 4000, 0.0f);
  layer_->live_stream->deliver(burst.data(), burst.size(), clock_->now());
  log::ScopedLogCapture logs;
  control.handle(cmd::Stop{});
  EXPECT_EQ(logs.count("audio ring overflowed by 4000 samples — the analysis thread could not keep up and that "
                       "speech is gone"),
            1u);
  // The counters see one buffer with its full length, including the 4000 samples that did not fit,
  // and the last two values stay at zero.
  EXPECT_EQ(read_capture_counters(), (CaptureCounterValues{1, burst.size(), 0, 0}));
}

// Samples that do not fit in the ring count in its dropped-sample counter alone, which the
// engine reports at the session's end; the capture timing counters (the core's "lost audio"
// report) stay out of it, so the loss is reported once.
TEST(RingOverflow, CountsInTheRingsDropCounterOnly) {
  // The counters are global, so they are cleared before the test and again after it to keep its
  // numbers apart from those of other tests.
  reset_capture_counters();
  auto ring = new_capture_ring(4);
  ChannelProbeBuffer probe = new_channel_probe_buffer(1, 16000, nullptr);
  const std::vector<float> samples(10, 0.1f);
  process_capture_buffer(probe, ring.producer, ring.producer_dropped, 1, samples);
  // The ring holds 4 of the 10 samples, which leaves 6 dropped. The count is raised through the
  // producer's handle and read through the consumer's, so both must refer to the same counter.
  EXPECT_EQ(ring.consumer_dropped->load(), 6u);
  EXPECT_EQ(read_capture_counters(), (CaptureCounterValues{0, 0, 0, 0}));
  reset_capture_counters();
}

}  // namespace
}  // namespace duz::audio
