/*
 * Opens and closes the microphone stream and steers the analysis thread that reads it.
 * open_capture gets an Opened from open_raw or open_shared, keeps the stream and the drop counter,
 * and sends the reading end of the ring to the analysis thread; from then on samples pass through
 * the ring without touching the engine. Session, preview and stream changes go down one message
 * channel, and end_session waits on shared_ for the result. state_ guards the device: it is opened
 * anew only while Idle. On destruction the analysis thread ends first, then the stream, then raw
 * threads given up on earlier.
 */
#include "audio/engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "audio/capture.hpp"
#include "audio/effects.hpp"
#include "audio/raw_capture.hpp"
#include "util/log.hpp"

namespace duz::audio {

// The names appear in the busy error and in debug lines. A value outside the enum reads as "Idle".
std::string_view engine_state_name(EngineState state) {
  switch (state) {
    case EngineState::Idle: return "Idle";
    case EngineState::Session: return "Session";
    case EngineState::Preview: return "Preview";
  }
  return "Idle";
}

// The open stream; destroying it stops capture (a raw thread is told to stop and joined).
struct CaptureEngine::OpenStream {
  // open_shared fills shared alone, while open_raw fills raw_thread and raw_stop together, so the
  // destructor tests each before use.
  std::unique_ptr<LayerStream> shared;
  std::optional<JoinHandle> raw_thread;
  std::shared_ptr<std::atomic<bool>> raw_stop;

  ~OpenStream() {
    shared.reset();
    // The stop flag has to be set before the join: the join waits for the raw thread to return,
    // and this flag is how it is told to.
    if (raw_stop) raw_stop->store(true, std::memory_order_relaxed);
    if (raw_thread && raw_thread->joinable()) raw_thread->join();
  }
};

// What either way of opening hands to open_capture. The stream and the drop counter stay with the
// engine; the name, rate, consumer and probe slot go on to the analysis thread.
struct CaptureEngine::Opened {
  std::unique_ptr<OpenStream> stream;
  std::string resolved_name;
  std::uint32_t sample_rate = 0;
  CaptureConsumer consumer;
  DroppedSamples dropped;
  ProbeSlotHandle probe_slot;
};

CaptureEngine::CaptureEngine(EngineOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : system_clock()),
      shared_(std::make_shared<AnalysisShared>()),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  auto [tx, rx] = channel<AnalysisMessage>();
  analysis_tx_ = std::move(tx);
  // Taken while rx is still here, because the receiver moves into the thread's context just below.
  // Each later ring gets a copy of this waker.
  analysis_waker_ = rx.waker();
  auto context = std::make_shared<AnalysisContext>(AnalysisContext{
      std::move(rx), shared_, options_.calibration, options_.host,
      options_.analysis_clock ? options_.analysis_clock : system_clock(), options_.detector});
  auto thread = spawn_thread({kAnalysisThreadName, 0}, [context] { audio_analysis_thread(std::move(*context)); });
  if (!thread) {
    DUZ_ERROR(kEngineTarget, "could not start the analysis thread: {}", thread.error());
    std::abort();
  }
  analysis_thread_ = std::move(*thread);
}

// The analysis worker goes first, and its shutdown also closes the stream. Only then are the
// abandoned threads given their limited time to end.
CaptureEngine::~CaptureEngine() {
  shutdown_analysis_worker();
  join_abandoned_raw_threads(kRawAbandonedJoinLimit);
}

void CaptureEngine::join_finished_raw_threads() {
  std::erase_if(abandoned_raw_, [](AbandonedRaw& raw) {
    // This acquire load pairs with the release store made after raw_capture_thread returns, so the
    // join has only the thread's last steps to wait for. Threads still running stay in the list.
    if (!raw.finished->load(std::memory_order_acquire)) return false;
    raw.thread.join();
    return true;
  });
}

// Waits until each abandoned thread has finished or the limit is over, then joins the finished
// ones and detaches the rest. The list is empty afterwards.
void CaptureEngine::join_abandoned_raw_threads(Duration limit) {
  const Instant deadline = clock_->now() + limit;
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  auto all_ended = [&] {
    return std::all_of(abandoned_raw_.begin(), abandoned_raw_.end(),
                       [](const AbandonedRaw& raw) { return raw.finished->load(std::memory_order_acquire); });
  };
  // Polled on the engine's clock, so that a test can move time on.
  while (!all_ended() && clock_->now() < deadline) {
    const Instant now = clock_->now();
    // Steps are 5 ms, and the last is cut to the deadline: with 3 ms left it waits 3 ms. Nothing
    // notifies the condition variable, so the steps are what makes the loop look again.
    const Instant step = deadline - now > std::chrono::milliseconds(5) ? now + std::chrono::milliseconds(5) : deadline;
    clock_->wait_until(never, lock, step, all_ended);
  }
  join_finished_raw_threads();
  for (auto& raw : abandoned_raw_) {
    DUZ_WARN(kEngineTarget, "raw capture thread did not stop within {} ms; left to end by itself",
             whole_millis(limit));
    raw.thread.detach();
  }
  abandoned_raw_.clear();
}

std::unique_ptr<CaptureEngine> new_capture_engine(EngineOptions options) {
  return std::make_unique<CaptureEngine>(std::move(options));
}

// The result is dropped on purpose: shutdown_analysis_worker calls close_capture after the sender
// has been emptied, when nobody is left to receive.
void CaptureEngine::send(AnalysisMessage message) { (void)analysis_tx_.send(std::move(message)); }

// The analysis thread sleeps while the ring is empty; the capture side wakes it with each push.
CaptureRingHalves CaptureEngine::new_ring() const {
  return new_capture_ring(kCaptureRingCapacity, [waker = analysis_waker_] { waker.wake(); });
}

// Starts a raw capture thread and waits up to kRawStartupLimit for its startup report. There are
// three outcomes: success gives the thread to an OpenStream, a reported error joins it, and
// silence moves it to abandoned_raw_.
tl::expected<CaptureEngine::Opened, CaptureError> CaptureEngine::open_raw(const std::string& device) {
  if (!options_.backends.raw) return tl::unexpected(CaptureError{"raw capture is not available", CaptureErrorKind::Other});
  auto ring = new_ring();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = new_probe_slot();
  auto [startup_tx, startup_rx] = oneshot<RawStartup>();
  auto inputs = std::make_shared<RawCaptureInputs>(RawCaptureInputs{device, std::move(ring.producer), ring.producer_dropped,
                                                                    slot, stop, std::move(startup_tx),
                                                                    options_.backends.raw});
  join_finished_raw_threads();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds shared pointers and not the engine, so a thread that is detached at shutdown
  // can outlive the engine without touching its members.
  auto thread = spawn_thread({kRawCaptureThreadName, 0}, [inputs, finished] {
    raw_capture_thread(std::move(*inputs));
    finished->store(true, std::memory_order_release);
  });
  if (!thread) return tl::unexpected(CaptureError{thread.error(), CaptureErrorKind::Other});

  // Wait for the thread's one report, polling on the engine's clock so that a test can
  // move time on.
  const Instant start = clock_->now();
  // Near the end of the clock's range the sum start + limit would overflow, so the deadline
  // becomes Instant::max() instead.
  const bool unlimited = start > Instant::max() - kRawStartupLimit;
  const Instant deadline = unlimited ? Instant::max() : start + kRawStartupLimit;
  std::optional<RawStartup> report;
  bool closed = false;
  // A structured binding is captured through an init-capture: clang 14 (the fuzz build)
  // cannot capture one directly.
  auto poll = [&, &rx = startup_rx] {
    auto r = rx.try_recv();
    if (r) {
      report = std::move(*r);
      return true;
    }
    closed = r.error() == RecvError::Closed;
    return closed;
  };
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  // The report is polled before the clock is checked, so one that has already arrived counts even
  // if the deadline has passed.
  while (!poll()) {
    const Instant now = clock_->now();
    if (now >= deadline) break;
    const Instant step = deadline - now > std::chrono::milliseconds(1) ? now + std::chrono::milliseconds(1) : deadline;
    clock_->wait_until(never, lock, step, poll);
    // wait_until may have run poll itself and taken the one report, so the result is read from the
    // variables instead of asking the channel again.
    if (report || closed) break;
  }
  if (report && std::holds_alternative<RawStartupSuccess>(*report)) {
    auto& ok = std::get<RawStartupSuccess>(*report);
    // The flag is shared by successive streams. Left set from an earlier one, it would make the
    // next open_capture close and reopen this stream.
    stream_error_flag().store(false, std::memory_order_relaxed);
    auto stream = std::make_unique<OpenStream>();
    stream->raw_thread = std::move(*thread);
    stream->raw_stop = stop;
    return Opened{std::move(stream), ok.name, ok.sample_rate, std::move(ring.consumer), ring.consumer_dropped, slot};
  }
  if (report) {
    thread->join();  // it ends right after reporting
    return tl::unexpected(std::get<CaptureError>(*report));
  }
  // No answer in time (or the thread went without one): told to stop, and kept so that it is
  // joined once it has ended; it releases the device at its next step.
  stop->store(true, std::memory_order_relaxed);
  abandoned_raw_.push_back(AbandonedRaw{std::move(*thread), std::move(finished)});
  return tl::unexpected(CaptureError{"raw capture did not come up within 5s", CaptureErrorKind::Other});
}

tl::expected<CaptureEngine::Opened, CaptureError> CaptureEngine::open_shared(const std::string& device) {
  if (!options_.backends.shared) {
    return tl::unexpected(CaptureError{std::string(kNoInputDeviceText), CaptureErrorKind::DeviceUnavailable});
  }
  auto ring = new_ring();
  auto found = find_input_device(*options_.backends.shared, device);
  if (!found) return tl::unexpected(found.error());
  auto stream = open_input_stream(*options_.backends.shared, *found, std::move(ring.producer), ring.producer_dropped);
  if (!stream) return tl::unexpected(stream.error());
  auto open = std::make_unique<OpenStream>();
  open->shared = std::move(*stream);
  // The name is for the analysis side; when the device's description cannot be read, the requested
  // name stands in.
  std::string name = input_device_name(*found->device).value_or(device);
  return Opened{std::move(open), std::move(name), found->config.sample_rate, std::move(ring.consumer),
                ring.consumer_dropped, found->probe_slot};
}

// Does nothing when the wanted stream is already open and has reported no error, even during a
// session or preview. Any other request needs the Idle state, or it fails with EngineBusy and
// leaves the current stream alone.
tl::expected<void, CaptureError> CaptureEngine::open_capture(const std::string& device, bool raw) {
  const bool errored = stream_error_flag().load(std::memory_order_relaxed);
  if (stream_ && device_name_ == device && !errored && raw_mode_ == raw) return {};
  if (state_ != EngineState::Idle) {
    return tl::unexpected(CaptureError{fmt::format("the microphone is in use ({})", engine_state_name(state_)),
                                       CaptureErrorKind::EngineBusy});
  }
  if (stream_ && errored) DUZ_WARN(kEngineTarget, "reopening capture: the open stream reported an error");
  // The old stream is released before the new one is opened, so after a failed opening the engine
  // has no stream at all.
  close_capture();

  std::optional<Opened> opened;
  if (raw) {
    auto r = open_raw(device);
    if (r) {
      opened = std::move(*r);
    } else {
      // A raw failure is only logged. The caller sees an error only if the shared path fails too,
      // possibly after the whole raw startup limit has been waited out.
      DUZ_WARN(kEngineTarget, "raw capture unavailable ({}); falling back to the shared-mode path", r.error().text());
    }
  }
  if (!opened) {
    auto s = open_shared(device);
    if (!s) return tl::unexpected(s.error());
    opened = std::move(*s);
  }
  if (options_.backends.effects) spawn_effects_probe(options_.backends.effects, device);
  // Holds the requested mode, not the one obtained. After a fallback, the next call with raw set
  // finds a match and keeps the shared stream instead of trying raw again.
  raw_mode_ = raw;
  stream_ = std::move(opened->stream);
  // The requested name is kept, not the resolved one: a second call with "default" must compare
  // equal although the device reports another name.
  device_name_ = device;
  dropped_ = opened->dropped;
  dropped_at_start_ = 0;
  send(analysis_message::AttachStream{AttachStreamPayload{std::move(opened->resolved_name), std::move(opened->consumer),
                                                          std::move(opened->probe_slot), opened->sample_rate}});
  return {};
}

void CaptureEngine::close_capture() {
  // A fresh zero counter replaces the closed ring's, so dropped_ is non-null without a stream and
  // begin_session can read it.
  dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  dropped_at_start_ = 0;
  if (!stream_) return;
  // Capture stops before DetachStream is sent, so the ring has no writer left when the analysis
  // thread lets go of it.
  stream_.reset();
  device_name_.clear();
  send(analysis_message::DetachStream{});
  send(analysis_message::ClearPreroll{});
}

void CaptureEngine::close_capture_if_idle() {
  if (state_ == EngineState::Idle) {
    close_capture();
  } else {
    DUZ_DEBUG(kEngineTarget, "engine: refusing to close the device during {}", engine_state_name(state_));
  }
}

// The counter goes up before the message is sent, because end_session waits for this same number
// to be published.
void CaptureEngine::begin_session(SessionStart start) {
  state_ = EngineState::Session;
  session_counter_ += 1;
  dropped_at_start_ = dropped_->load(std::memory_order_relaxed);
  send(analysis_message::BeginSession{session_counter_, std::move(start)});
}

void CaptureEngine::leave_preview() {
  state_ = EngineState::Idle;
  send(analysis_message::EndPreview{});
}

// Outside a session this returns 0 and changes nothing. Otherwise it waits up to kFinaliseLimit
// for the analysis thread to publish the session; running out of time is logged and the ending
// goes on.
std::uint64_t CaptureEngine::end_session() {
  if (state_ != EngineState::Session) return 0;
  state_ = EngineState::Idle;
  send(analysis_message::FinishSession{});
  const Instant now = clock_->now();
  const Instant deadline = now > Instant::max() - kFinaliseLimit ? Instant::max() : now + kFinaliseLimit;
  if (!shared_->published.wait_for(*clock_, session_counter_, deadline)) {
    DUZ_WARN(kEngineTarget, "engine: timed out waiting for session {} to finalise", session_counter_);
  }
  const std::uint64_t current = dropped_->load(std::memory_order_relaxed);
  // The ring counts from its opening, so the session's share is a difference: 100 at the start and
  // 130 now gives 30. It must be read before close_capture, which swaps the counter for a new one.
  const std::uint64_t n = current > dropped_at_start_ ? current - dropped_at_start_ : 0;
  if (!warm_mic_) close_capture();
  return n;
}

// Refused only during a session; a call during a preview sends the new configuration. It does not
// open the device.
bool CaptureEngine::start_preview(const EnginePreviewConfig& config) {
  if (state_ == EngineState::Session) {
    DUZ_DEBUG(kEngineTarget, "engine: refusing a preview over a live session");
    return false;
  }
  state_ = EngineState::Preview;
  send(analysis_message::BeginPreview{config});
  return true;
}

bool CaptureEngine::sync_warm_mic_setting() {
  // Settings that cannot be loaded count as warm microphone off. If a session is running, the
  // close is refused here, and end_session closes the device later because warm_mic_ is already
  // false.
  auto settings = options_.host->load_settings();
  if (!settings) {
    if (warm_mic_) {
      warm_mic_ = false;
      close_capture_if_idle();
    }
    return false;
  }
  const bool w = settings->warm_mic;
  if (w == warm_mic_) return w;
  warm_mic_ = w;
  // Turning the setting on only records it; opening the device ahead of time is the work of
  // open_warm_mic_standby.
  if (w) return true;
  close_capture_if_idle();
  return false;
}

void CaptureEngine::open_warm_mic_standby() {
  auto settings = options_.host->load_settings();
  if (!settings) return;
  if (auto opened = open_capture(settings->input_device, settings->raw_capture); !opened) {
    DUZ_INFO(kRootTarget, "Warm-mic standby unavailable: {}", opened.error().text());
  }
}

// Can be called again, as the destructor does after an explicit shutdown: the thread handle is
// reset after the join and close_capture accepts a missing stream.
void CaptureEngine::shutdown_analysis_worker() {
  shared_->stop.store(true, std::memory_order_release);
  // Without a stream the thread waits for a message alone: closing the channel wakes it.
  analysis_tx_ = Sender<AnalysisMessage>{};
  if (analysis_thread_) {
    if (analysis_thread_->joinable()) analysis_thread_->join();
    analysis_thread_.reset();
  }
  state_ = EngineState::Idle;
  close_capture();
}

}  // namespace duz::audio
