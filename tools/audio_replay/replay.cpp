/*
 * Feeds a whole recording through the audio chain block by block, as if it were arriving live.
 * Each block is mixed to mono, resampled if needed and DC-blocked in place, then goes to the
 * telemetry tracker and the segmenter, which both keep state from block to block. A fake clock
 * follows the input consumed, so timings depend on the recording and not on the speed of the
 * machine. After the last block the utterance is taken and the segmenter's final state is copied
 * into the result, which `summary_line` turns into JSON.
 */
#include "replay.hpp"

#include <fmt/format.h>

#include "audio/capture.hpp"
#include "audio/dc_blocker.hpp"
#include "audio/resample.hpp"
#include "util/clock.hpp"

namespace duz::audio_replay {

void downmix(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& mono) {
  audio::downmix_to_mono(interleaved, channels, mono);
}

// Multiplies before dividing, so only the final result is truncated; frame 0 gives 0 ms.
std::uint64_t frame_end_ms(std::uint64_t frame) { return frame * audio::kFrameSamples * 1000 / audio::kSegmenterRate; }

tl::expected<ReplayResult, std::string> replay(std::span<const float> interleaved, std::uint32_t sample_rate,
                                               std::uint16_t channels, const ReplayOptions& options,
                                               audio::VoiceDetector& detector) {
  if (sample_rate == 0) return tl::unexpected(std::string("the input has a sample rate of 0"));
  if (channels == 0) return tl::unexpected(std::string("the input has no channel"));

  FakeClock clock;
  const Instant start = clock.now();
  auto resampler = audio::design_resampler(sample_rate);
  audio::DcBlocker dc;
  audio::Segmenter seg = audio::new_segmenter(options.cap_base, options.preset, options.end, detector);
  audio::set_detector_gain(seg, options.detector_gain);
  audio::TelemetryTracker tracker = audio::new_telemetry_tracker({}, start);

  ReplayResult result;
  // At 44100 Hz the default is 441 frames; below 100 Hz the division gives 0, and the minimum of 1
  // keeps the loop advancing.
  const std::size_t block_frames = options.block_frames > 0 ? options.block_frames : std::max<std::size_t>(sample_rate / 100, 1);
  // The division drops an incomplete last frame, so every `subspan` below stays inside the input.
  const std::size_t total_frames = interleaved.size() / channels;
  std::vector<float> mono, resampled;
  std::uint64_t consumed = 0;

  for (std::size_t frame = 0; frame < total_frames; frame += block_frames) {
    const std::size_t n = std::min(block_frames, total_frames - frame);
    downmix(interleaved.subspan(frame * channels, n * channels), channels, mono);
    consumed += n;
    // Advances to the time of the total consumed, not by a per-block length, so rounding never
    // adds up. At 22050 Hz, blocks of 220 frames advance 9977324 ns three times, then 9977325.
    clock.advance(std::chrono::nanoseconds(consumed * 1'000'000'000ull / sample_rate) - (clock.now() - start));

    std::vector<float>* samples = &mono;
    if (resampler) {
      audio::resample_to_16k(*resampler, mono, resampled);
      samples = &resampled;
    }
    audio::dc_block(dc, *samples);

    auto telemetry = audio::telemetry_push(tracker, *samples, clock.now());
    // Signals from this index on belong to the current block.
    const std::size_t before = result.signals.size();
    audio::segmenter_push_frames(seg, *samples, result.signals);
    for (std::size_t i = before; options.collect_lines && i < result.signals.size(); ++i) {
      const auto& s = result.signals[i];
      json::Json line = json::Json::object();
      line["signal"] = static_cast<int>(s.event);
      line["frame"] = s.frame;
      line["ms"] = frame_end_ms(s.frame);
      result.lines.push_back(std::move(line));
    }
    if (telemetry && !options.collect_lines) result.telemetry_frames += 1;
    // Written after the signal loop although telemetry was computed first, which keeps signals
    // ahead of telemetry within a block.
    if (telemetry && options.collect_lines) {
      json::Json line = json::Json::object();
      line["telemetry"] = audio::telemetry_json(*telemetry);
      line["ms"] = whole_millis(clock.now() - start);
      result.lines.push_back(std::move(line));
      result.telemetry_frames += 1;
    }
  }

  result.utterance = audio::segmenter_take_utterance(seg);
  audio::log_detection_report(seg);
  // Without line collection this walks two empty strings, which the check below skips.
  for (auto& text : options.collect_lines ? audio::detection_report(seg) : std::array<std::string, 2>{}) {
    if (text.empty()) continue;
    json::Json line = json::Json::object();
    line["report"] = std::move(text);
    result.lines.push_back(std::move(line));
  }
  result.end_reason = seg.end_reason;
  result.reject = seg.reject;
  result.gain = seg.gain;
  result.frames = seg.frames;
  return result;
}

json::Json utterance_json(const std::optional<std::vector<float>>& utterance) {
  // A missing utterance becomes JSON null, while a present but empty one still gives an object
  // with 0 samples.
  if (!utterance) return nullptr;
  json::Json u = json::Json::object();
  u["samples"] = utterance->size();
  u["ms"] = utterance->size() * 1000 / audio::kSegmenterRate;
  return u;
}

json::Json summary_line(const ReplayResult& result) {
  json::Json line = json::Json::object();
  line["utterance"] = utterance_json(result.utterance);
  // A result without an end reason is reported as `CallerStop`.
  line["end_reason"] = std::string(audio::debug_name(result.end_reason.value_or(audio::EndReason::CallerStop)));
  line["reject"] = std::string(audio::debug_name(result.reject));
  line["gain"] = json::f32(result.gain);
  line["frames"] = result.frames;
  return line;
}

}  // namespace duz::audio_replay
