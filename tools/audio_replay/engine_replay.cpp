/*
 * Drives the audio control loop over a recording and gathers its output as JSON lines. The
 * engine's callbacks, through CountingDetector and ReplayHost, write into one locked Recorder, and
 * the calling thread polls it with take(). Speech bytes are pulled from their channel only under
 * that lock, which ties each to a frame count. replay_on_engine starts a session, waits for an end
 * signal, the end of the file or a failure, then sends Stop, takes the utterance, drains the
 * speech channel, and drops its command sender before joining the control thread.
 */
#include "engine_replay.hpp"

#include "audio/control_loop.hpp"
#include "audio/vad.hpp"
#include "replay.hpp"
#include "util/log.hpp"
#include "util/recovering_mutex.hpp"
#include "util/runtime.hpp"

namespace duz::audio_replay {

namespace {

constexpr std::string_view kReplayTarget = "vozozivorize_dod::audio_replay";
constexpr Duration kPoll = std::chrono::milliseconds(5);
// Bounds the wait for a session that reports neither a start nor a failure.
constexpr Duration kStartLimit = std::chrono::seconds(10);

namespace cmd = core::services::audio_command;

// These three signals finish a hands-free session; other bytes are recorded as lines but do not
// end the wait.
bool is_end_signal(std::uint8_t b) {
  namespace e = core::services::speech_event;
  return b == e::kUtteranceEnded || b == e::kSessionCap || b == e::kCaptureFailed;
}

// What the analysis thread, the control thread and the caller share: the session's speech
// channel, the frame count, the lines so far and the outcome of the start.
class Recorder {
 public:
  Recorder(Receiver<std::uint8_t> speech, std::shared_ptr<FilePositionClock> clock)
      : clock_(std::move(clock)), state_("audio_replay recorder", State{std::move(speech)}) {}

  // Before the detector judges a frame: whatever signal is waiting was raised by an earlier
  // frame, and with 10 ms buffers no other frame can have been judged since.
  void before_frame() {
    // The drain has to come before the increment, because drain stamps signals with the current
    // count. A signal raised by frame 5 is picked up when frame 6 arrives, while frames is still
    // 5.
    auto s = state_.lock(kReplayTarget, "before frame");
    drain(*s);
    s->frames += 1;
  }
  // The block's signals went out before its telemetry frame; the frame carries the file
  // position the analysis thread read for that block.
  void telemetry(const audio::AudioTelemetryEvent& event) {
    auto s = state_.lock(kReplayTarget, "telemetry");
    // Draining first puts the block's signals ahead of its telemetry line.
    drain(*s);
    json::Json line = json::Json::object();
    line["telemetry"] = audio::telemetry_json(event);
    line["ms"] = whole_millis(clock_->last_read() - clock_->origin());
    s->lines.push_back(std::move(line));
  }
  void drain_now() {
    auto s = state_.lock(kReplayTarget, "drain");
    drain(*s);
  }
  void started() { state_.lock(kReplayTarget, "started")->started = true; }
  void failed(std::string text) {
    auto s = state_.lock(kReplayTarget, "failed");
    // The first failure wins; later ones are often consequences and must not hide it.
    if (!s->failure) s->failure = std::move(text);
  }

  struct View {
    std::vector<json::Json> new_lines;
    bool started = false;
    std::optional<std::string> failure;
    bool ended = false;
    bool speech_closed = false;
    std::uint64_t frames = 0;
  };
  // The lines not handed out before, and the flags.
  View take() {
    auto s = state_.lock(kReplayTarget, "take");
    View v;
    // taken counts the lines already handed out. With 5 lines and taken at 3, the last two are
    // copied and taken becomes 5, so no line is returned twice.
    v.new_lines.assign(s->lines.begin() + static_cast<std::ptrdiff_t>(s->taken), s->lines.end());
    s->taken = s->lines.size();
    v.started = s->started;
    v.failure = s->failure;
    v.ended = s->ended;
    v.speech_closed = s->speech_closed;
    v.frames = s->frames;
    return v;
  }

 private:
  struct State {
    explicit State(Receiver<std::uint8_t> rx) : speech(std::move(rx)) {}
    Receiver<std::uint8_t> speech;
    std::uint64_t frames = 0;
    std::vector<json::Json> lines;
    std::size_t taken = 0;
    bool started = false;
    std::optional<std::string> failure;
    bool ended = false;
    bool speech_closed = false;
  };
  // Must be called with the state locked. It empties the channel without blocking: Empty ends this
  // pass, while Closed also sets speech_closed, after which the channel is not read again.
  static void drain(State& s) {
    while (!s.speech_closed) {
      auto b = s.speech.try_recv();
      if (!b) {
        s.speech_closed = b.error() == RecvError::Closed;
        return;
      }
      json::Json line = json::Json::object();
      line["signal"] = static_cast<int>(*b);
      line["frame"] = s.frames;
      line["ms"] = frame_end_ms(s.frames);
      s.lines.push_back(std::move(line));
      // Stays set once raised, so a caller polling late still sees that the session ended by
      // signal.
      if (is_end_signal(*b)) s.ended = true;
    }
  }

  std::shared_ptr<FilePositionClock> clock_;
  RecoveringMutex<State> state_;
};

// The WebRTC detector of the calling (analysis) thread, counting the frames it judges.
class CountingDetector final : public audio::VoiceDetector {
 public:
  explicit CountingDetector(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  int classify(std::span<const std::int16_t> frame, audio::VadAggressiveness level) override {
    // Counted before it is judged, so a signal this frame raises is stamped with this frame's own
    // number.
    recorder_->before_frame();
    return audio::webrtc_voice_detector().classify(frame, level);
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

// The program's side of the engine, reduced to a single session on the file's device.
class ReplayHost final : public audio::AudioHost {
 public:
  ReplayHost(std::shared_ptr<Recorder> recorder, std::string device)
      : recorder_(std::move(recorder)), device_(std::move(device)) {}
  tl::expected<audio::EngineSettings, std::string> load_settings() override {
    return audio::EngineSettings{device_, false, false};
  }
  SessionRecord session_opened() override { return {true, 0}; }
  SessionRecord session_open_failed() override { return {false, 0}; }
  void restore_ducking() override {}
  void emit_recording_state(bool recording, std::uint8_t) override {
    // Only the change to recording matters; the flag is not taken back when recording stops.
    if (recording) recorder_->started();
  }
  void emit_error(const std::string& text) override { recorder_->failed(text); }
  void emit_mic_issue(const std::string& device) override {
    // A capture error counts as a failure of the replay, like any other engine error.
    recorder_->failed("capture error on the device '" + device + "'");
  }
  void emit_telemetry(const audio::AudioTelemetryEvent& event) override { recorder_->telemetry(event); }

 private:
  std::shared_ptr<Recorder> recorder_;
  std::string device_;
};

}  // namespace

tl::expected<EngineReplayResult, std::string> replay_on_engine(FileSource source, const EngineReplayOptions& options,
                                                               const std::function<void(const json::Json&)>& on_line) {
  // Checked before the clock is built from the rate and before any thread exists, so these returns
  // have nothing to clean up.
  if (source.sample_rate == 0) return tl::unexpected(std::string("the input has a sample rate of 0"));
  if (source.channels == 0) return tl::unexpected(std::string("the input has no channel"));

  auto clock = std::make_shared<FilePositionClock>(source.sample_rate);
  auto [utterance_tx, utterance_rx] = channel<audio::Utterance>();
  auto [speech_tx, speech_rx] = channel<std::uint8_t>();
  auto recorder = std::make_shared<Recorder>(std::move(speech_rx), clock);
  CountingDetector detector(recorder);
  // Copied now because source is moved away in the next statement, while the host and the Start
  // command both need the name.
  const std::string device = source.device_name;
  auto layer = std::make_shared<FileCaptureLayer>(std::move(source), options.pacing, clock);

  audio::EngineOptions engine;
  engine.backends.shared = layer;
  engine.host = std::make_shared<ReplayHost>(recorder, device);
  engine.analysis_clock = clock;
  // A plain pointer to a local: the control thread must be joined before this function returns.
  engine.detector = &detector;

  auto [commands_tx, commands_rx] = channel<core::services::AudioCommand>();
  // The receiver is held through a shared_ptr so that the closure stays copyable; the loop then
  // moves it out.
  auto control = spawn_thread({"audio-replay-ctl", 0}, [rx = std::make_shared<decltype(commands_rx)>(std::move(commands_rx)),
                                                        engine]() mutable { audio::audio_control_loop(std::move(*rx), engine); });
  if (!control) return tl::unexpected("could not start the audio control thread: " + control.error());

  EngineReplayResult result;
  // Shows each line to the callback before moving it into the result, and clears the view so that
  // a second flush adds nothing.
  auto flush = [&](Recorder::View& view) {
    for (auto& line : view.new_lines) {
      if (on_line) on_line(line);
      result.lines.push_back(std::move(line));
    }
    view.new_lines.clear();
  };

  (void)commands_tx.send(cmd::Start{device, std::move(utterance_tx), std::move(speech_tx), options.cap_base, 4000, 0,
                                    options.end, static_cast<std::uint8_t>(options.preset)});
  // Hands-free: the session ends with the end signal or, failing that, with the file.
  Clock& wall = *system_clock();
  const Instant start_deadline = wall.now() + kStartLimit;
  Recorder::View view = recorder->take();
  // Ends on a failure, or once the session has started and has either signalled its end or had the
  // whole file delivered. wait_delivered is asked only after the start, with kPoll as its limit;
  // before the start the sleep below paces the loop.
  while (!view.failure && !(view.started && (view.ended || layer->wait_delivered(kPoll)))) {
    if (!view.started && wall.now() >= start_deadline) {
      // Goes through the recorder so that the next take() reports it, unless the engine has
      // recorded its own reason meanwhile, which is then kept.
      recorder->failed("the session did not start");
    } else if (!view.started) {
      wall.sleep_for(kPoll);
    }
    view = recorder->take();
    flush(view);
  }
  if (view.failure) {
    // The control loop is left without a command sender first; joining while this one is still
    // held could wait forever.
    commands_tx = {};
    control->join();
    return tl::unexpected(*view.failure);
  }
  // Read before Stop is sent, so an end signal found only in the final drain does not turn "file"
  // into "signal".
  result.ended_by_signal = view.ended;

  (void)commands_tx.send(cmd::Stop{});
  // Blocks until the utterance arrives or its sender is gone; in the second case result.utterance
  // stays empty.
  if (auto utterance = utterance_rx.recv()) result.utterance = std::move(*utterance);
  // The senders left with the session: what the speech channel still holds is all there is.
  while (!view.speech_closed) {
    // Lines and the closed flag come out of the same take(), so when the loop sees the channel
    // closed, its last signals have been flushed too.
    recorder->drain_now();
    view = recorder->take();
    flush(view);
    if (!view.speech_closed) wall.sleep_for(kPoll);
  }
  result.frames = view.frames;
  commands_tx = {};
  control->join();
  return result;
}

json::Json engine_summary_line(const EngineReplayResult& result) {
  json::Json line = json::Json::object();
  line["utterance"] = utterance_json(result.utterance);
  line["frames"] = result.frames;
  line["ended_by"] = result.ended_by_signal ? "signal" : "file";
  return line;
}

}  // namespace duz::audio_replay
