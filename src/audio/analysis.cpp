/*
 * Turns captured audio into utterances, speech signals and telemetry on the analysis thread. The
 * loop in run handles the waiting messages, then takes one block from the ring; process_block
 * brings it to the working rate and hands it to the processor, whose mode decides where the
 * samples go. Messages switch that mode: a session begins with the pre-roll gathered while idle,
 * and its end sends the utterance, closes the channels and then publishes the session's id.
 * Another thread can wait for that id through SessionPublication, which has its own lock.
 */
#include "audio/analysis.hpp"

#include <algorithm>
#include <cmath>

#include "audio/capture.hpp"
#include "util/log.hpp"

namespace duz::audio {

void SessionPublication::publish(std::uint64_t id) {
  {
    // The value is atomic, but the lock is still needed: without it the store and the notification
    // could fall between a waiter's test and its sleep, and the wake-up would be lost.
    std::lock_guard lock(mutex_);
    id_.store(id, std::memory_order_release);
  }
  published_.notify_all();
}

bool SessionPublication::wait_for(Clock& clock, std::uint64_t id, Instant deadline) {
  std::unique_lock lock(mutex_);
  // A higher id also satisfies the wait: a caller waiting for 4 gets true once 5 is published.
  // This needs session ids that rise.
  return clock.wait_until(published_, lock, deadline, [&] { return id_.load(std::memory_order_acquire) >= id; });
}

std::vector<float> load_device_calibration(const CalibrationStore* store, std::string_view device) {
  if (store == nullptr) return {};
  const auto value = store->get(device);
  if (!value || !value->is_array()) return {};
  std::vector<float> out;
  out.reserve(value->size());
  for (const auto& v : *value) {
    // One entry that is not a number discards the whole list, so the device counts as
    // uncalibrated.
    if (!v.is_number()) return {};
    out.push_back(v.get<float>());
  }
  return out;
}

float calibration_gain(std::span<const float> values) {
  if (values.empty()) return 1.0f;
  std::vector<float> sorted(values.begin(), values.end());
  const float median = percentile(sorted, 0.5f);
  // Written as a negation so that NaN is caught along with zero and negative medians, before the
  // division.
  if (!(median > 0.0f)) return 1.0f;
  const float gain = kGainLoudTarget / median;
  // A median of 0.01 gives a gain of about 8, which is used. At 0.02 it would be about 4, below
  // the threshold, so the gain stays 1; at 0.002 it would be about 40 and is capped at 32.
  return gain >= 6.0f ? std::min(gain, kGainCap) : 1.0f;
}

void update_device_calibration(CalibrationStore& store, const std::string& device, float loudness) {
  std::vector<float> list = load_device_calibration(&store, device);
  list.push_back(loudness);
  // The filter covers the stored values as well as the new one, and runs before the trimming, so
  // unusable entries do not take up places among those kept.
  std::erase_if(list, [](float v) { return !(std::isfinite(v) && v > 0.0f && v <= 1.0f); });
  if (list.size() > kCalibrationKept) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kCalibrationKept));
  json::Json array = json::Json::array();
  for (float v : list) array.push_back(static_cast<double>(v));
  store.set(device, std::move(array));
  // A failed save is just logged; the new list has already been handed to the store.
  if (auto saved = store.save(); !saved) {
    DUZ_WARN(kEngineTarget, "could not save the microphone calibration: {}", saved.error());
  }
}

AnalysisProcessor new_analysis_processor(std::shared_ptr<Clock> clock, VoiceDetector* detector) {
  AnalysisProcessor processor;
  processor.clock = clock ? std::move(clock) : system_clock();
  processor.detector = detector;
  return processor;
}

// Can be called in any mode: a preview is dropped, and an open session is ended first with its
// utterance sent. The pre-roll survives only when coming from Idle, since both other paths clear
// it.
void processor_start_session(AnalysisProcessor& processor, SessionStart start) {
  if (processor.mode == ProcessorMode::Preview) {
    processor.preview.reset();
    processor.mode = ProcessorMode::Idle;
    processor.preroll.clear();
  }
  (void)processor_end_session(processor);
  Segmenter segmenter = processor.detector
                            ? new_segmenter(start.cap_base, start.preset, start.utterance_end, *processor.detector)
                            : new_segmenter(start.cap_base, start.preset, start.utterance_end);
  // The pre-roll goes in ahead of live samples, so words spoken just before the start are part of
  // the utterance. Clearing it afterwards keeps the same audio out of a later session.
  if (!processor.preroll.empty()) {
    segmenter_prepend_preroll(segmenter, processor.preroll.view());
    processor.preroll.clear();
  }
  processor.session.emplace(SessionPipeline{std::move(segmenter),
                                            new_telemetry_tracker(EnginePreviewConfig{}, processor.clock->now()),
                                            std::move(start.utterance_tx), std::move(start.speech_tx),
                                            std::move(start.device), false});
  processor.mode = ProcessorMode::Session;
}

bool processor_start_preview(AnalysisProcessor& processor, const EnginePreviewConfig& config) {
  // A session has priority and is left untouched. Starting a preview during a preview replaces its
  // tracker.
  if (processor.mode == ProcessorMode::Session) return false;
  processor.preroll.clear();
  processor.preview.emplace(new_telemetry_tracker(config, processor.clock->now()));
  processor.mode = ProcessorMode::Preview;
  return true;
}

// Telemetry is returned for the caller to emit, while speech events go straight to the session's
// channel. Failed sends are ignored, as the receiving side may have gone already.
std::optional<AudioTelemetryEvent> processor_push_audio(AnalysisProcessor& processor, std::span<const float> samples) {
  switch (processor.mode) {
    case ProcessorMode::Idle:
      processor.preroll.append(samples);
      return std::nullopt;
    case ProcessorMode::Session: {
      SessionPipeline& s = *processor.session;
      auto frame = telemetry_push(s.tracker, samples, processor.clock->now());
      for (SpeechEvent e : segmenter_push(s.segmenter, samples)) (void)s.speech_tx.send(static_cast<std::uint8_t>(e));
      return frame;
    }
    case ProcessorMode::Preview: return telemetry_push(*processor.preview, samples, processor.clock->now());
  }
  return std::nullopt;
}

// Without a session this changes nothing and answers (false, 0), so processor_start_session and
// the thread's exit can call it unconditionally.
std::pair<bool, float> processor_end_session(AnalysisProcessor& processor) {
  if (processor.mode != ProcessorMode::Session || !processor.session) return {false, 0.0f};
  SessionPipeline& s = *processor.session;
  // Sent before the reset below closes the channel, so the receiver gets the utterance ahead of
  // the close.
  if (auto utterance = segmenter_take_utterance(s.segmenter)) (void)s.utterance_tx.send(std::move(*utterance));
  log_detection_report(s.segmenter);
  // Both results are copied out here because s refers into the session that the reset destroys.
  const bool kept = s.segmenter.reject == GateDecision::Kept && s.segmenter.loud > 0.0f;
  const float loudness = s.segmenter.loud;
  // Releasing the senders closes both channels: the end of the session for the core.
  processor.session.reset();
  processor.mode = ProcessorMode::Idle;
  processor.preroll.clear();
  return {kept, loudness};
}

StreamInput new_stream_input(CaptureConsumer consumer, std::uint32_t sample_rate) {
  StreamInput input;
  input.consumer = std::move(consumer);
  input.resampler = design_resampler(sample_rate);
  input.mono.reserve(kAnalysisBlock);
  return input;
}

void process_block(StreamInput& input, std::span<const float> block, AnalysisProcessor& processor,
                   AnalysisEvents& events) {
  input.mono.assign(block.begin(), block.end());
  // Points at whichever buffer holds the samples at the working rate, so the DC blocker can change
  // them in place. Its state lives in the stream's input and carries over from block to block.
  std::vector<float>* samples = &input.mono;
  if (input.resampler) {
    resample_to_16k(*input.resampler, input.mono, input.resampled);
    samples = &input.resampled;
  }
  dc_block(input.dc, *samples);
  if (auto frame = processor_push_audio(processor, *samples)) events.emit_telemetry(*frame);
}

void drain_capture_ring(StreamInput& input, std::span<float> scratch, AnalysisProcessor& processor,
                        AnalysisEvents& events) {
  for (;;) {
    const std::size_t n = input.consumer.pop(scratch);
    if (n == 0) return;
    process_block(input, scratch.first(n), processor, events);
  }
}

namespace {

// The thread's own state.
struct AnalysisThread {
  explicit AnalysisThread(AnalysisContext& context)
      : ctx(context), processor(new_analysis_processor(context.clock, context.detector)) {}
  // A reference, so the context must outlive this object; audio_analysis_thread holds it by value
  // for the whole run.
  AnalysisContext& ctx;
  AnalysisProcessor processor;
  std::optional<StreamInput> stream;
  std::string device_name;
  ProbeSlotHandle probe_slot;
  // The id published when a session finishes and again at the thread's exit; 0 until the first
  // session begins.
  std::uint64_t current_session = 0;
  std::vector<float> scratch = std::vector<float>(kAnalysisBlock);

  void drain() {
    if (stream) drain_capture_ring(*stream, scratch, processor, *ctx.events);
  }

  void handle(AnalysisMessage message) {
    std::visit([this](auto& m) { on(m); }, message);
  }

  // The resampler and the DC blocker start anew with each attached stream, so no filter state
  // passes from one device to the next.
  void on(analysis_message::AttachStream& m) {
    stream = new_stream_input(std::move(m.payload.consumer), m.payload.sample_rate);
    probe_slot = std::move(m.payload.probe_slot);
    device_name = std::move(m.payload.device_name);
  }
  // device_name is kept, so a session finished after the detach still stores its loudness under
  // that device.
  void on(analysis_message::DetachStream&) {
    stream.reset();
    probe_slot.reset();
  }
  void on(analysis_message::BeginSession& m) {
    processor_start_session(processor, std::move(m.start));
    const float gain = calibration_gain(load_device_calibration(ctx.calibration.get(), device_name));
    // Set after the start, because the session's segmenter does not exist before it.
    set_detector_gain(processor.session->segmenter, std::clamp(gain, 1.0f, kGainCap));
    current_session = m.id;
  }
  // The order matters. Draining first brings audio already in the ring into the utterance, and
  // publishing after the end lets a waiter count on the utterance having been sent. The
  // calibration comes last so that writing its file does not hold up the waiter.
  void on(analysis_message::FinishSession&) {
    drain();
    const auto [kept, loudness] = processor_end_session(processor);
    ctx.shared->published.publish(current_session);
    if (kept && ctx.calibration) update_device_calibration(*ctx.calibration, device_name, loudness);
  }
  void on(analysis_message::BeginPreview& m) { (void)processor_start_preview(processor, m.config); }
  void on(analysis_message::EndPreview&) {
    // A late EndPreview may arrive after a session has replaced the preview, and must not end that
    // session.
    if (processor.mode != ProcessorMode::Preview) return;
    processor.preview.reset();
    processor.mode = ProcessorMode::Idle;
    processor.preroll.clear();
  }
  void on(analysis_message::ClearPreroll&) { processor.preroll.clear(); }

  // A stream that fails during a session delivers no more audio, so no silence timer can
  // end the session: it is ended here, once, and the user is told.
  void check_stream_failure() {
    // The error flag is not cleared here, so capture_failed is what keeps the report from
    // repeating at each empty ring. The mode stays Session until a message or the thread's exit
    // ends it.
    if (processor.mode != ProcessorMode::Session || processor.session->capture_failed) return;
    if (!stream_error_flag().load(std::memory_order_relaxed)) return;
    SessionPipeline& s = *processor.session;
    s.capture_failed = true;
    DUZ_WARN(kEngineTarget, "capture stream failed during the session on '{}': ending the session", s.device);
    ctx.events->emit_capture_failed(s.device);
    (void)s.speech_tx.send(static_cast<std::uint8_t>(SpeechEvent::CaptureFailed));
  }

  void run() {
    for (;;) {
      bool closed = false;
      for (;;) {
        auto m = ctx.messages.try_recv();
        if (!m) {
          closed = m.error() == RecvError::Closed;
          break;
        }
        handle(std::move(*m));
      }
      // Checked after the queue has been emptied, so messages sent before the stop are still
      // handled.
      if (closed || ctx.shared->stop.load(std::memory_order_acquire)) break;
      if (probe_slot) {
        if (auto report = take_probe_report(*probe_slot)) {
          (void)classify_channel_health(*report);
          // Dropping the slot makes the health check run once per attached stream.
          probe_slot.reset();
        }
      }
      if (!stream) {
        // Nothing can happen without a stream until a message comes: no timer to keep, so no
        // wake-ups while the microphone is closed. Shutdown closes the channel to end this.
        wait_for_message();
        continue;
      }
      // Takes at most one scratch buffer per round, so messages get their turn between blocks even
      // when audio has piled up.
      const std::size_t n = stream->consumer.pop(scratch);
      if (n == 0) {
        // Looked at once the ring is empty, so audio stored before the failure reaches the
        // segmenter first.
        check_stream_failure();
        wait_for_audio();
        continue;
      }
      process_block(*stream, std::span<const float>(scratch).first(n), processor, *ctx.events);
    }
    // An open session is finished as usual on exit: the remaining audio, then the utterance, then
    // the id, so that a waiter need not run into its deadline.
    drain();
    (void)processor_end_session(processor);
    ctx.shared->published.publish(current_session);
  }

  // Ends with the ring's next push as well as with a message (taken at the loop's top), so a
  // start or stop is never held up and samples are taken as soon as they are stored.
  void wait_for_audio() { (void)ctx.messages.wait_or_woken(kAnalysisAudioWait); }
  void wait_for_message() {
    // A closed channel gives no message here; the next round of the loop sees the closure and
    // leaves.
    auto m = ctx.messages.recv();
    if (m) handle(std::move(*m));
  }
};

}  // namespace

void audio_analysis_thread(AnalysisContext context) {
  AnalysisThread thread(context);
  thread.run();
}

}  // namespace duz::audio
