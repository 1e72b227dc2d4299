/*
 * Turns a stream of samples into one utterance and decides whether it is worth keeping. Pushed
 * blocks go into `whole_capture` and are cut into 480-sample frames; `process_frame` judges each
 * by a voice detector and by an energy gate over a tracked noise floor, and turns runs of speech
 * and silence into signals. With detected silence, audio from the onset on gathers in `utterance`
 * until silence, a cap or a timeout ends it; with a caller-ended session, `whole_capture` is the
 * utterance. `finish_utterance` then gates, trims and amplifies the candidate, and
 * `segmenter_take_utterance` hands it out. Once `ended` is set, further pushes are ignored. The
 * counters collected on the way feed `detection_report`.
 */
#include "audio/segmenter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/log.hpp"

namespace duz::audio {
namespace {

constexpr std::size_t kFrameReserve = 960;
// Reserved for both the whole capture and the utterance, so a new segmenter holds two buffers of
// 512000 bytes each. It is only initial capacity, not a limit; that is `sample_cap`.
constexpr std::size_t kCaptureReserve = 128000;

// The key under which floats sort in the IEEE total order.
std::int32_t total_order_key(float v) {
  // The arithmetic shift gives all ones for a negative value, and the logical shift then clears
  // the top bit, so negatives have every bit but the sign flipped. That makes larger magnitudes
  // sort lower: −1.0f (0xBF800000) becomes 0xC07FFFFF, and −2.0f (0xC0000000) becomes 0xBFFFFFFF,
  // which is less. Non-negative values keep their bits.
  auto bits = std::bit_cast<std::int32_t>(v);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}
bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// round(p × (n − 1)) in single precision, half away from zero, negative or NaN as 0, at most n − 1.
std::size_t rank_index(float p, std::size_t n) {
  // `n` must not be 0, since n − 1 would wrap around. For p = 0.95 and n = 10 the product is 8.55,
  // hence index 9, the largest value.
  const float r = std::round(p * static_cast<float>(n - 1));
  std::size_t k = 0;
  // The range is tested before the cast because converting a float that does not fit the integer
  // type is undefined. NaN fails the first comparison and keeps 0.
  if (r > 0.0f) k = r >= static_cast<float>(n) ? n - 1 : static_cast<std::size_t>(r);
  return std::min(k, n - 1);
}

// clamp(x × gain, −1, 1) × 32767 rounded half away from zero; not-a-number gives 0. The
// value lies within ±32767, so truncation to an integer and a half-way fix-up round exactly.
std::int16_t detector_sample(float x, float gain) {
  // An input of 0.5 at gain 1 scales to 16383.5: truncation gives 16383 with a rest of 0.5, so the
  // result is 16384. The input −0.5 gives −16384 in the same way. A NaN passes through the clamp
  // and is caught on the next line.
  const float scaled = std::clamp(x * gain, -1.0f, 1.0f) * 32767.0f;
  const float finite = scaled == scaled ? scaled : 0.0f;
  const auto whole = static_cast<std::int32_t>(finite);
  const float rest = finite - static_cast<float>(whole);
  return static_cast<std::int16_t>(whole + (rest >= 0.5f) - (rest <= -0.5f));
}

// The chunk must not be empty, or the division would be 0 / 0. Callers pass full frames or a
// trailing remainder of at least one sample.
float rms_of(std::span<const float> chunk) {
  float sum = 0.0f;
  for (float x : chunk) sum += x * x;
  return std::sqrt(sum / static_cast<float>(chunk.size()));
}

// Second-order recursive filter whose last two inputs and outputs stay in `f` between calls.
// Frames must therefore be passed once each and in stream order; a skipped or repeated frame would
// disturb the output of those after it.
float band_rms_of(BandFilter& f, std::span<const float> frame) {
  double sum = 0.0;
  for (float x : frame) {
    const float y = BandFilter::b0 * x + BandFilter::b1 * f.x1 + BandFilter::b2 * f.x2 - BandFilter::a1 * f.y1 -
                    BandFilter::a2 * f.y2;
    // The older value must be shifted first; assigning `x1` before `x2` would lose the previous
    // sample.
    f.x2 = f.x1;
    f.x1 = x;
    f.y2 = f.y1;
    f.y1 = y;
    sum += static_cast<double>(y) * static_cast<double>(y);
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}

// Frame-RMS figures of a report: p10, p50, p95 and the maximum.
std::array<float, 4> rms_figures(const std::vector<float>& values) {
  if (values.empty()) return {0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<float> sorted = values;
  // Plain `<` is no valid ordering for `std::sort` once a NaN is among the values. The total order
  // is, and it places a positive NaN last, where the maximum would show it.
  std::sort(sorted.begin(), sorted.end(), total_less);
  const std::size_t n = sorted.size();
  return {sorted[rank_index(0.1f, n)], sorted[rank_index(0.5f, n)], sorted[rank_index(0.95f, n)], sorted.back()};
}

// The noise floor counts for at least `floor_init`, so near-silence cannot pull the threshold
// towards zero. With the Balanced pair 0.000025 and 3.0 it never drops below 0.000075.
float gate_threshold(const NoiseFloorTracker& tracker, float floor_init, float factor) {
  return std::max(tracker.floor(), floor_init) * factor;
}

// The signal carries the number of the last frame processed, so a caller can place it within a
// block that held several frames.
void emit(Segmenter& seg, std::vector<SignalAt>& signals, SpeechEvent event) {
  signals.push_back({event, seg.frame_number});
}

// Ends a hands-free utterance: the candidate is finished, kept or not, and signal 2 goes out.
void end_detected(Segmenter& seg, EndReason reason, std::vector<SignalAt>& signals) {
  // The reason is set whether or not the candidate passes: a rejected one leaves `finished` empty,
  // yet the session still ends and the signal is still sent.
  seg.end_reason = reason;
  std::vector<float> candidate = std::move(seg.utterance);
  seg.utterance = {};
  if (auto kept = finish_utterance(seg, std::move(candidate))) seg.finished = std::move(kept);
  seg.ended = true;
  emit(seg, signals, SpeechEvent::UtteranceEnded);
}

// One 480-sample frame. Answers whether it emitted an end signal.
bool process_frame(Segmenter& seg, std::span<const float> frame, std::vector<SignalAt>& signals) {
  seg.frame_number += 1;
  const float rms = rms_of(frame);

  // The gain applies only to the detector's copy; the energy gate and the stored audio use the
  // frame as it came.
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    seg.detector_frame[i] = detector_sample(frame[i], seg.detector_gain);
  }
  const bool voiced = seg.detector->classify(seg.detector_frame, seg.level) == 1;

  // Compared before this frame is fed to the tracker, so a loud frame cannot raise the threshold
  // it is measured against. Until the tracker has data, this gate stays closed and the voice
  // detector alone decides.
  const bool energy = seg.broadband_floor.has_data() &&
                      rms >= gate_threshold(seg.broadband_floor, seg.floor_init, seg.threshold_factor);

  seg.frames += 1;
  seg.frame_rms.push_back(rms);
  if (voiced && energy) {
    seg.both += 1;
  } else if (voiced) {
    seg.vad_only += 1;
  } else if (energy) {
    seg.energy_only += 1;
  }

  // From here on the floor includes this frame, so the threshold in the debug line and the one
  // noted at onset can differ from the one compared above.
  seg.broadband_floor.track_noise_floor(rms);
  const float floor = seg.broadband_floor.floor();
  seg.floor_min = std::min(seg.floor_min, floor);
  seg.floor_max = std::max(seg.floor_max, floor);

  const float band = band_rms_of(seg.band_filter, frame);
  // Same order as the broadband gate: the threshold is taken before tracking. The band result only
  // feeds the report and has no part in the speech decision.
  if (seg.band_floor.has_data()) {
    const float band_threshold = gate_threshold(seg.band_floor, seg.floor_init, seg.threshold_factor);
    seg.band_floor.track_noise_floor(band);
    seg.band_rms.push_back(band);
    if (band >= band_threshold) seg.frames_over += 1;
  } else {
    seg.band_floor.track_noise_floor(band);
    seg.band_rms.push_back(band);
  }

  // Either judge is enough, so speech too quiet for the gate or missed by the detector still
  // counts.
  const bool speech = voiced || energy;
  DUZ_DEBUG(kVadLogTarget, "frame {} rms={:.5f} threshold={:.5f} floor={:.5f} vad={} energy={} speech={} silence={}",
            seg.frame_number, rms, gate_threshold(seg.broadband_floor, seg.floor_init, seg.threshold_factor), floor,
            voiced, energy, seg.speech_run, seg.silence_run);

  if (speech) {
    seg.speech_run += 1;
    // A single speech frame restarts the silence count, so both the pause and the hangover need
    // unbroken silence.
    seg.silence_run = 0;
    // Runs once per segmenter, as nothing here clears `in_utterance`. The buffered audio goes in
    // oldest first: prepended samples, then the ring, which holds the earlier frames of this
    // speech run as far as its limit allows. The current frame is not in the ring yet and is
    // appended further down.
    if (!seg.in_utterance && seg.speech_run >= seg.onset_frames) {
      seg.in_utterance = true;
      seg.broadband_floor.record_onset_minimum();
      seg.threshold_at_onset = gate_threshold(seg.broadband_floor, seg.floor_init, seg.threshold_factor);
      seg.utterance.insert(seg.utterance.end(), seg.pending.begin(), seg.pending.end());
      seg.pending.clear();
      const auto ring = seg.preroll_ring.view();
      seg.utterance.insert(seg.utterance.end(), ring.begin(), ring.end());
      seg.preroll_ring.clear();
    }
    // Unlike the block above, this can fire repeatedly: after a pause, a fresh run of
    // `onset_frames` announces speech again within the same utterance.
    if (seg.in_utterance && !seg.talking && seg.speech_run >= seg.onset_frames) {
      seg.talking = true;
      emit(seg, signals, SpeechEvent::SpeechOnset);
    }
  } else {
    seg.speech_run = 0;
    if (seg.in_utterance) {
      seg.silence_run += 1;
      // `silence_run` keeps counting after the pause signal, so the hangover is measured from the
      // first silent frame and not from the pause.
      if (seg.talking && seg.silence_run >= seg.pause_frames) {
        seg.talking = false;
        emit(seg, signals, SpeechEvent::SpeechPaused);
      }
    }
  }

  if (seg.utterance_end == UtteranceEnd::DetectedSilence) {
    if (seg.in_utterance) {
      seg.utterance.insert(seg.utterance.end(), frame.begin(), frame.end());
      // The size cap is tested before the hangover, so a frame that meets both is reported as
      // MaxSamples.
      if (seg.utterance.size() >= seg.sample_cap) {
        end_detected(seg, EndReason::MaxSamples, signals);
        return true;
      }
      if (seg.silence_run >= seg.hangover_frames) {
        end_detected(seg, EndReason::DetectedSilence, signals);
        return true;
      }
    } else {
      seg.preroll_ring.append(frame);
      // Counts all frames since the start, but applies only while no utterance has begun; an onset
      // in the very frame of the limit wins, since it was handled above.
      if (seg.frame_number >= seg.no_speech_timeout_frames) {
        seg.end_reason = EndReason::NoSpeechTimeout;
        seg.ended = true;
        emit(seg, signals, SpeechEvent::UtteranceEnded);
        return true;
      }
    }
  } else {
    // Frames are not added to `utterance` in this mode: the push has already stored the whole
    // block in `whole_capture`.
    if (!seg.in_utterance) seg.preroll_ring.append(frame);
    if (seg.frame_number >= seg.session_cap_frames) {
      seg.end_reason = EndReason::MaxSession;
      seg.ended = true;
      emit(seg, signals, SpeechEvent::SessionCapReached);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view debug_name(DetectionPreset preset) {
  switch (preset) {
    case DetectionPreset::Fast: return "Fast";
    case DetectionPreset::Balanced: return "Balanced";
    case DetectionPreset::Accurate: return "Accurate";
    case DetectionPreset::Noisy: return "Noisy";
  }
  // Reached only by a value outside the enumerators; the other name functions end with a fallback
  // for the same reason.
  return "Balanced";
}

std::string_view debug_name(UtteranceEnd end) {
  return end == UtteranceEnd::Caller ? "Caller" : "DetectedSilence";
}

std::string_view debug_name(EndReason reason) {
  switch (reason) {
    case EndReason::CallerStop: return "CallerStop";
    case EndReason::DetectedSilence: return "DetectedSilence";
    case EndReason::MaxSamples: return "MaxSamples";
    case EndReason::MaxSession: return "MaxSession";
    case EndReason::NoSpeechTimeout: return "NoSpeechTimeout";
  }
  return "CallerStop";
}

std::string_view debug_name(GateDecision decision) {
  switch (decision) {
    case GateDecision::Kept: return "Kept";
    case GateDecision::TooShort: return "TooShort";
    case GateDecision::NoSpeechEnergy: return "NoSpeechEnergy";
  }
  return "Kept";
}

std::string_view wire_name(DetectionPreset preset) {
  switch (preset) {
    case DetectionPreset::Fast: return "fast";
    case DetectionPreset::Balanced: return "balanced";
    case DetectionPreset::Accurate: return "accurate";
    case DetectionPreset::Noisy: return "noisy";
  }
  return "balanced";
}

// Inverts `wire_name` by trying each preset, so the two cannot drift apart. The match is exact and
// case-sensitive, and a new preset must be added to this list to be found.
std::optional<DetectionPreset> detection_preset_from_wire(std::string_view name) {
  for (auto p : {DetectionPreset::Fast, DetectionPreset::Balanced, DetectionPreset::Accurate, DetectionPreset::Noisy}) {
    if (wire_name(p) == name) return p;
  }
  return std::nullopt;
}

// The values are positional and follow the member order of `PresetParams`; swapping two integer
// members there would compile and silently change the timing.
PresetParams preset_params(DetectionPreset preset) {
  switch (preset) {
    case DetectionPreset::Fast: return {4, 4, 33, 0.00002f, 2.6f, VadAggressiveness::Aggressive};
    case DetectionPreset::Balanced: return {4, 6, 60, 0.000025f, 3.0f, VadAggressiveness::Aggressive};
    case DetectionPreset::Accurate: return {8, 8, 80, 0.000025f, 3.2f, VadAggressiveness::Quality};
    case DetectionPreset::Noisy: return {8, 8, 60, 0.00004f, 4.0f, VadAggressiveness::VeryAggressive};
  }
  return preset_params(DetectionPreset::Balanced);
}

std::uint64_t sample_cap_for(std::uint64_t cap_base) {
  constexpr std::uint64_t kSeconds = 60;
  // Saturates instead of wrapping: a huge `cap_base` would otherwise multiply to a small cap. For
  // example 16000 gives 960000, while 0 gives `kMinSampleCap`.
  const std::uint64_t product =
      cap_base > std::numeric_limits<std::uint64_t>::max() / kSeconds ? std::numeric_limits<std::uint64_t>::max()
                                                                       : cap_base * kSeconds;
  return std::max(product, kMinSampleCap);
}

SampleTail::SampleTail(std::size_t limit, std::size_t reserve) : limit_(limit) { data_.reserve(reserve); }

// Returns true when old samples fell off the front. They are only skipped by moving `head_`: with
// a limit of 100 and 100 held, adding 10 leaves 110 stored and `head_` at 10.
bool SampleTail::append(std::span<const float> samples) {
  data_.insert(data_.end(), samples.begin(), samples.end());
  if (size() <= limit_) return false;
  head_ = data_.size() - limit_;
  // Drop the dead front once it is as large as what is kept, so each sample moves O(1) times.
  if (head_ >= limit_ || head_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return true;
}

// The dead front is erased first, or dropped samples would reappear between the new ones and the
// kept ones. The limit is not enforced here; the next append does that.
void SampleTail::prepend(std::span<const float> samples) {
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  data_.insert(data_.begin(), samples.begin(), samples.end());
}

std::vector<float> SampleTail::take() {
  if (head_ > 0) data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  std::vector<float> out = std::move(data_);
  data_ = {};
  return out;
}

void SampleTail::clear() {
  data_.clear();
  head_ = 0;
}

// Only a pointer to `vd` is kept, so the detector must outlive the segmenter. Several initialisers
// read `sample_cap` and `floor_init`; members are initialised in declaration order, so those two
// must stay declared ahead of the buffers and trackers that use them.
Segmenter::Segmenter(std::uint64_t cap_base, DetectionPreset p, UtteranceEnd end, VoiceDetector& vd)
    : preset(p),
      utterance_end(end),
      level(preset_params(p).level),
      onset_frames(preset_params(p).onset_frames),
      pause_frames(preset_params(p).pause_frames),
      hangover_frames(preset_params(p).hangover_frames),
      floor_init(preset_params(p).floor_init),
      threshold_factor(preset_params(p).threshold_factor),
      sample_cap(sample_cap_for(cap_base)),
      detector(&vd),
      preroll_ring(kPrerollLimit, kPrerollLimit),
      whole_capture(static_cast<std::size_t>(std::min<std::uint64_t>(sample_cap, std::numeric_limits<std::size_t>::max())),
                    kCaptureReserve),
      broadband_floor(floor_init),
      band_floor(floor_init),
      floor_first(floor_init),
      floor_min(floor_init),
      floor_max(floor_init) {
  frame_accumulator.reserve(kFrameReserve);
  utterance.reserve(kCaptureReserve);
}

Segmenter new_segmenter(std::uint64_t cap_base, DetectionPreset preset, UtteranceEnd end) {
  return Segmenter(cap_base, preset, end, webrtc_voice_detector());
}

Segmenter new_segmenter(std::uint64_t cap_base, DetectionPreset preset, UtteranceEnd end, VoiceDetector& detector) {
  return Segmenter(cap_base, preset, end, detector);
}

void set_detector_gain(Segmenter& seg, float gain) {
  seg.detector_gain = gain;
  seg.vad_view = gain;
}

// Audio from before the first push. With detected silence it waits in `pending` until an onset
// places it ahead of the ring, and it passes through neither the detector nor the noise floor.
void segmenter_prepend_preroll(Segmenter& seg, std::span<const float> samples) {
  if (seg.utterance_end == UtteranceEnd::DetectedSilence) {
    seg.pending.insert(seg.pending.end(), samples.begin(), samples.end());
  } else {
    seg.whole_capture.prepend(samples);
  }
}

namespace {
void push_frames_within_cap(Segmenter& seg, std::span<const float> samples, std::vector<SignalAt>& signals);
}  // namespace

void segmenter_push_frames(Segmenter& seg, std::span<const float> samples, std::vector<SignalAt>& signals) {
  if (samples.empty() || seg.finished || seg.ended) return;
  // A caller-ended session is one utterance: dropping its oldest audio at the sample cap
  // would silently lose the beginning of what was said. The session ends at the cap instead
  // and the session-cap signal tells the user.
  if (seg.utterance_end == UtteranceEnd::Caller) {
    const std::uint64_t held = seg.whole_capture.size();
    if (held + samples.size() > seg.sample_cap) {
      // `room` is smaller than the block here, so `first` stays in range. It is 0 if the capture
      // is already full or prepended audio took it past the cap; a block that lands exactly on the
      // cap does not end the session, the next one does.
      const std::size_t room = static_cast<std::size_t>(seg.sample_cap > held ? seg.sample_cap - held : 0);
      push_frames_within_cap(seg, samples.first(room), signals);
      // The last frames may have reached the session's frame limit already; the check keeps that
      // reason and prevents a second signal.
      if (!seg.ended) {
        DUZ_WARN(kVadLogTarget, "session reached the {} sample cap ({}s): ending it so that no audio is lost",
                 seg.sample_cap, seg.sample_cap / kSegmenterRate);
        seg.end_reason = EndReason::MaxSamples;
        seg.ended = true;
        emit(seg, signals, SpeechEvent::SessionCapReached);
      }
      return;
    }
  }
  push_frames_within_cap(seg, samples, signals);
}

namespace {
void push_frames_within_cap(Segmenter& seg, std::span<const float> samples, std::vector<SignalAt>& signals) {
  if (samples.empty()) return;

  // The whole block is stored before any frame is judged, so the capture also holds samples that
  // never complete a frame or follow the one that ended the session. Once full, each append
  // reports a drop, hence the flag for a single warning.
  if (seg.whole_capture.append(samples) && !seg.overflow_warned) {
    seg.overflow_warned = true;
    DUZ_WARN(kVadLogTarget, "utterance exceeded {} samples ({}s) — dropping the oldest audio to stay bounded",
             seg.sample_cap, seg.sample_cap / kSegmenterRate);
  }

  // Frames are taken straight from the block where possible; only a frame that straddles
  // two blocks goes through the accumulator.
  std::size_t used = 0;
  // With 100 samples waiting and a block of 1000, 380 complete the first frame, 480 form the next
  // straight from the block, and the last 140 wait for the following push.
  if (!seg.frame_accumulator.empty()) {
    const std::size_t need = kFrameSamples - seg.frame_accumulator.size();
    const std::size_t take = std::min(need, samples.size());
    seg.frame_accumulator.insert(seg.frame_accumulator.end(), samples.begin(), samples.begin() + take);
    used = take;
    if (seg.frame_accumulator.size() < kFrameSamples) return;
    const bool ended = process_frame(seg, seg.frame_accumulator, signals);
    seg.frame_accumulator.clear();
    if (ended) return;
  }
  while (samples.size() - used >= kFrameSamples) {
    const bool ended = process_frame(seg, samples.subspan(used, kFrameSamples), signals);
    used += kFrameSamples;
    if (ended) return;
  }
  seg.frame_accumulator.insert(seg.frame_accumulator.end(), samples.begin() + used, samples.end());
}
}  // namespace

std::vector<SpeechEvent> segmenter_push(Segmenter& seg, std::span<const float> samples) {
  std::vector<SignalAt> signals;
  segmenter_push_frames(seg, samples, signals);
  std::vector<SpeechEvent> events;
  events.reserve(signals.size());
  for (const auto& s : signals) events.push_back(s.event);
  return events;
}

// When the caller stops before the hangover has run out, the open utterance is finished here. If
// detection yields nothing, because no onset came or the candidate was rejected, the whole capture
// is judged instead, and `reject` then describes that attempt.
std::optional<std::vector<float>> segmenter_take_utterance(Segmenter& seg) {
  if (seg.utterance_end == UtteranceEnd::DetectedSilence) {
    if (!seg.finished && seg.in_utterance) {
      std::vector<float> candidate = std::move(seg.utterance);
      seg.utterance = {};
      if (auto kept = finish_utterance(seg, std::move(candidate))) seg.finished = std::move(kept);
    }
    if (seg.finished) {
      std::optional<std::vector<float>> out = std::move(seg.finished);
      // A moved-from optional still holds a value. Without the reset, the next call would return
      // an emptied vector.
      seg.finished.reset();
      return out;
    }
  }
  return finish_utterance(seg, seg.whole_capture.take());
}

// Length and energy can reject the candidate; only then follow the trim and the gain. An early
// return leaves the later report figures, such as `after_trim` and `gain`, at their previous
// values.
std::optional<std::vector<float>> finish_utterance(Segmenter& seg, std::vector<float> samples) {
  const std::size_t n = samples.size();
  seg.before_trim = n;
  if (n < kMinUtteranceSamples) {
    seg.reject = GateDecision::TooShort;
    return std::nullopt;
  }

  float floor = seg.broadband_floor.floor();
  // Taking the lower of the two floors keeps a floor that climbed during the speech from raising
  // the threshold against that same speech.
  if (const auto onset_min = seg.broadband_floor.onset_minimum()) floor = std::min(floor, *onset_min);
  const float basis = std::max(floor, seg.floor_init);
  seg.threshold_used = seg.threshold_factor * basis;

  // RMS of every complete 480-sample chunk, computed once: the trim cuts at multiples of
  // 480, so the kept samples' chunks are these same chunks.
  const std::span<const float> all(samples);
  const std::size_t full = n / kFrameSamples;
  std::vector<float> chunk_rms(full);
  std::uint64_t loud_chunks = 0;
  for (std::size_t c = 0; c < full; ++c) {
    chunk_rms[c] = rms_of(all.subspan(c * kFrameSamples, kFrameSamples));
    if (chunk_rms[c] >= seg.threshold_used) loud_chunks += 1;
  }
  // Loud chunks need not be consecutive; as many as an onset requires, anywhere in the candidate,
  // are enough.
  if (loud_chunks < seg.onset_frames) {
    seg.reject = GateDecision::NoSpeechEnergy;
    return std::nullopt;
  }

  const float trim_threshold = kTrimFactor * basis;
  // Rounded up so that a partial tail is examined too: 1000 samples give 2 full chunks and a third
  // of 40 samples, whose level is computed in the loop.
  const std::size_t chunks = (n + kFrameSamples - 1) / kFrameSamples;
  std::optional<std::size_t> first, last;
  for (std::size_t c = 0; c < chunks; ++c) {
    const float rms = c < full ? chunk_rms[c] : rms_of(all.subspan(c * kFrameSamples));
    if (rms >= trim_threshold) {
      if (!first) first = c;
      last = c;
    }
  }
  // If no chunk reaches the trim threshold, the range spans all chunks.
  const std::size_t first_chunk = first.value_or(0);
  const std::size_t last_chunk = last.value_or(chunks - 1);
  // Compared before subtracting, as the unsigned difference would wrap. The head margin has to
  // remain a multiple of 480, or the chunk levels reused below would no longer line up with the
  // kept samples. The tail margin counts from the start of the last loud chunk.
  const std::size_t start = first_chunk * kFrameSamples > kTrimHeadMargin ? first_chunk * kFrameSamples - kTrimHeadMargin : 0;
  const std::size_t end = std::min(last_chunk * kFrameSamples + kTrimTailMargin, n);
  std::size_t kept_from = 0;
  if (start < end) {
    DUZ_DEBUG(kVadLogTarget, "trim: head={} tail={} of {} samples (threshold={:.5f})", start, n - end, n,
              trim_threshold);
    // The tail goes first, while `end` is still a valid index; erasing the head would shift it.
    if (end < n) samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(end), samples.end());
    if (start > 0) samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(start));
    kept_from = start;
  }
  seg.after_trim = samples.size();

  const std::size_t kept_chunks = samples.size() / kFrameSamples;
  if (kept_chunks == 0) {
    seg.peak = 0.0f;
    seg.loud = 0.0f;
    seg.gain = 1.0f;
  } else {
    const auto first_kept = chunk_rms.begin() + static_cast<std::ptrdiff_t>(kept_from / kFrameSamples);
    std::vector<float> kept_rms(first_kept, first_kept + static_cast<std::ptrdiff_t>(kept_chunks));
    std::vector<float> magnitudes(samples.size());
    std::transform(samples.begin(), samples.end(), magnitudes.begin(), [](float x) { return std::fabs(x); });
    seg.loud = percentile(kept_rms, 0.95f);
    // The 99.9th percentile instead of the maximum, so a few clicks do not hold the gain down: of
    // 16000 samples, index 15983 is taken and the 16 above it are ignored.
    seg.peak = percentile(magnitudes, 0.999f);
    seg.gain = 1.0f;
    if (seg.loud > 0.0f && seg.peak > 0.0f) {
      // The smallest of the three wins, so neither target nor the cap is exceeded by these two
      // measures. Only a factor above 1 is applied: loud audio is left as it is, never turned
      // down.
      const float g = std::min({kGainLoudTarget / seg.loud, kGainPeakTarget / seg.peak, kGainCap});
      if (g > 1.0f) {
        for (float& x : samples) x *= g;
        seg.gain = g;
      }
    }
  }
  seg.reject = GateDecision::Kept;
  return samples;
}

float percentile(std::span<const float> values, float p) {
  if (values.empty()) return 0.0f;
  const std::size_t k = rank_index(p, values.size());
  // Selection over the integer keys of the total order: the same k-th value, faster.
  std::vector<std::int32_t> keys(values.size());
  std::transform(values.begin(), values.end(), keys.begin(), total_order_key);
  // Only position k needs to be right, which takes linear time on average where a full sort would
  // not.
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
  std::int32_t key = keys[k];
  key ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 31) >> 1);  // the key's own inverse
  return std::bit_cast<float>(key);
}

// Can be called at any time: a missing end reason reads as CallerStop, and a missing onset
// threshold as "none". The arguments are matched to the placeholders by position, so both must
// change together. The percentiles copy and sort the level of every frame so far, so the cost
// grows with the session.
std::array<std::string, 2> detection_report(const Segmenter& seg) {
  const auto rms = rms_figures(seg.frame_rms);
  const auto band = rms_figures(seg.band_rms);
  const std::string at_onset = seg.threshold_at_onset ? fmt::format("{:.5f}", *seg.threshold_at_onset) : "none";
  std::string first = fmt::format(
      "detection: preset={} vad_mode={} vad_view={:.1f}x ends={} end_reason={} frames={} vad_only={} energy_only={} "
      "both={} floor(first={:.5f} min={:.5f} max={:.5f} final={:.5f}) threshold(at_onset={} final={:.5f} used={:.5f}) "
      "rms(p10={:.5f} p50={:.5f} p95={:.5f} max={:.5f}) utterance(before_trim={} after_trim={} peak={:.5f} "
      "loud={:.5f} gain={:.2f}x) reject={}",
      debug_name(seg.preset), debug_name(seg.level), seg.vad_view, debug_name(seg.utterance_end),
      debug_name(seg.end_reason.value_or(EndReason::CallerStop)), seg.frames, seg.vad_only, seg.energy_only, seg.both,
      seg.floor_first, seg.floor_min, seg.floor_max, seg.broadband_floor.floor(), at_onset,
      gate_threshold(seg.broadband_floor, seg.floor_init, seg.threshold_factor), seg.threshold_used, rms[0], rms[1],
      rms[2], rms[3], seg.before_trim, seg.after_trim, seg.peak, seg.loud, seg.gain, debug_name(seg.reject));
  std::string second = fmt::format(
      "detection-band: hp=250Hz frames_over={} broadband_frames_over={} floor(final={:.5f}) threshold={:.5f} "
      "rms(p10={:.5f} p50={:.5f} p95={:.5f} max={:.5f})",
      seg.frames_over, seg.energy_only + seg.both, seg.band_floor.floor(),
      gate_threshold(seg.band_floor, seg.floor_init, seg.threshold_factor), band[0], band[1], band[2], band[3]);
  return {std::move(first), std::move(second)};
}

void log_detection_report(const Segmenter& seg) {
  const auto lines = detection_report(seg);
  DUZ_INFO(kVadLogTarget, "{}", lines[0]);
  DUZ_INFO(kVadLogTarget, "{}", lines[1]);
}

}  // namespace duz::audio
