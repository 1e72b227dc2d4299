/*
 * Judges capture quality from timing and sample statistics. Timing calls compare a buffer's
 * capture instant with its predecessor's and feed process-wide counters that can be read or reset.
 * Separately, a probe buffer gathers energy, peak and correlation per channel until its window is
 * full, then publishes one report through a shared slot and lets go of it. The reader takes that
 * report out of the slot once, and the classifier turns it into a verdict.
 */
#include "audio/health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "util/log.hpp"

namespace duz::audio {

CaptureCounters& capture_counters() {
  static CaptureCounters counters;
  return counters;
}

// Four separate loads: while capture runs, the values may come from different moments.
CaptureCounterValues read_capture_counters() {
  auto& c = capture_counters();
  return {c.callback_count.load(std::memory_order_relaxed), c.callback_frames.load(std::memory_order_relaxed),
          c.callback_gaps.load(std::memory_order_relaxed), c.lost_frames.load(std::memory_order_relaxed)};
}

void reset_capture_counters() {
  auto& c = capture_counters();
  c.callback_count.store(0, std::memory_order_relaxed);
  c.callback_frames.store(0, std::memory_order_relaxed);
  c.callback_gaps.store(0, std::memory_order_relaxed);
  c.lost_frames.store(0, std::memory_order_relaxed);
}

void record_callback_timing(CallbackTiming& timing, Instant capture, std::uint64_t frames) {
  auto& counters = capture_counters();
  counters.callback_count.fetch_add(1, std::memory_order_relaxed);
  counters.callback_frames.fetch_add(frames, std::memory_order_relaxed);

  // Remembered before the early returns, so the next buffer has a predecessor; the first one is
  // counted but not judged.
  const std::optional<Instant> previous = std::exchange(timing.last_capture, capture);
  if (!previous) return;
  using std::chrono::nanoseconds;
  // A capture time that runs backwards counts as no time passed, hence as no gap.
  const nanoseconds elapsed = capture < *previous ? nanoseconds(0)
                                                  : std::chrono::duration_cast<nanoseconds>(capture - *previous);
  if (timing.sample_rate == 0) return;
  const double period_s = static_cast<double>(frames) / static_cast<double>(timing.sample_rate);
  const auto period = nanoseconds(static_cast<std::int64_t>(std::llround(period_s * 1e9)));
  // One and a half buffer lengths plus 1 ms: 480 frames at 48000 Hz last 10 ms and may come up to
  // 16 ms apart. At 20 ms the excess is 4 ms, booked as 192 lost frames.
  const nanoseconds allowed = period + period / 2 + std::chrono::milliseconds(1);
  if (elapsed < allowed) return;
  const double late_s = std::chrono::duration<double>(elapsed - allowed).count();
  const double lost_f = late_s * static_cast<double>(timing.sample_rate);
  // The constant rounds to 2^64 as a double; converting a value that large to the integer would be
  // undefined, so the result saturates.
  const std::uint64_t lost = lost_f >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(lost_f);
  if (lost == 0) return;
  counters.callback_gaps.fetch_add(1, std::memory_order_relaxed);
  counters.lost_frames.fetch_add(lost, std::memory_order_relaxed);
}

ProbeSlotHandle new_probe_slot() { return std::make_shared<ProbeSlot>(); }

std::optional<CaptureProbeReport> take_probe_report(ProbeSlot& slot) {
  if (!slot.ready.exchange(false, std::memory_order_acquire)) return std::nullopt;
  return slot.report;
}

std::string_view channel_health_text(ChannelHealth health) {
  switch (health) {
    case ChannelHealth::AllChannelsSilent: return "all-channels-silent";
    case ChannelHealth::DeadChannel: return "dead-channel";
    case ChannelHealth::DuplicatedMono: return "duplicated-mono";
    case ChannelHealth::DistinctCapsules: return "distinct-capsules";
  }
  return "all-channels-silent";
}

ChannelProbeBuffer new_channel_probe_buffer(std::uint64_t channels, std::uint32_t sample_rate, ProbeSlotHandle slot) {
  ChannelProbeBuffer probe;
  probe.mono.reserve(kMonoScratchCapacity);
  probe.channels = std::max<std::uint64_t>(channels, 1);
  if (probe.channels >= 2 && probe.channels <= kProbeChannels) probe.slot = std::move(slot);
  // Half a second in frames: 24000 at 48000 Hz, which 480-frame buffers fill on the fiftieth call.
  probe.window_frames = sample_rate / 2;
  return probe;
}

void accumulate_channel_probe(ChannelProbeBuffer& probe, std::span<const float> samples) {
  if (!probe.slot) return;
  const std::size_t c = static_cast<std::size_t>(probe.channels);
  // Channel 0 is the reference: cross[k] sums its product with channel k, so cross[0] equals
  // sum_sq[0].
  for (std::size_t i = 0; i < samples.size(); i += c) {
    const std::size_t group = std::min(c, samples.size() - i);
    const double x0 = samples[i];
    probe.sum_sq[0] += x0 * x0;
    probe.cross[0] += x0 * x0;
    // std::max keeps the first argument when the second is NaN, so a NaN sample is ignored.
    probe.peak[0] = std::max(probe.peak[0], std::fabs(samples[i]));
    for (std::size_t k = 1; k < group; ++k) {
      const double xk = samples[i + k];
      probe.sum_sq[k] += xk * xk;
      probe.cross[k] += x0 * xk;
      probe.peak[k] = std::max(probe.peak[k], std::fabs(samples[i + k]));
    }
  }
  probe.frames_seen += samples.size() / c;
  if (probe.frames_seen < probe.window_frames) return;

  ProbeSlot& slot = *probe.slot;
  // Divides by the frames seen, not the window length, as the last buffer may overshoot it.
  const double n = static_cast<double>(probe.frames_seen);
  CaptureProbeReport report;
  for (std::size_t k = 0; k < c; ++k) {
    report.rms[k] = static_cast<float>(std::sqrt(probe.sum_sq[k] / n));
    report.peak[k] = probe.peak[k];
    // Loudness cancels out: if channel 0 has energy S, a half-loud copy has cross 0.5 S and energy
    // 0.25 S, giving 0.5 / 0.5 = 1. A silent channel would divide by zero and gets 0 instead.
    const double denom = probe.sum_sq[k] * probe.sum_sq[0];
    report.corr[k] = denom > 0 ? static_cast<float>(probe.cross[k] / std::sqrt(denom)) : 0.0f;
  }
  report.channels = probe.channels;
  slot.report = report;
  // Must follow the write of the report: a reader that sees the flag set then sees the whole
  // report too.
  slot.ready.store(true, std::memory_order_release);
  probe.slot.reset();
}

ChannelHealth classify_channel_health(CaptureProbeReport report) {
  const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(report.channels, kProbeChannels));
  float loudest = 0.0f;
  for (std::size_t k = 0; k < c; ++k) {
    if (report.rms[k] > loudest) loudest = report.rms[k];  // a NaN never compares greater
  }
  ChannelHealth verdict;
  if (c == 0 || loudest <= 0.0f) {
    verdict = ChannelHealth::AllChannelsSilent;
  } else if (std::any_of(report.rms.begin(), report.rms.begin() + static_cast<std::ptrdiff_t>(c),
                         [&](float r) { return r < loudest / 30.0f; })) {
    // Decided ahead of the correlation test, since a silent channel has correlation 0 and would
    // otherwise pass for a distinct capsule. With the loudest channel at 0.3, anything below 0.01
    // is dead.
    verdict = ChannelHealth::DeadChannel;
  } else if (std::all_of(report.corr.begin(), report.corr.begin() + static_cast<std::ptrdiff_t>(c),
                         [](float r) { return r > 0.99f; })) {
    verdict = ChannelHealth::DuplicatedMono;
  } else {
    verdict = ChannelHealth::DistinctCapsules;
  }
  if (log::enabled(log::Level::Info, kEngineTarget)) {
    std::string line = fmt::format("capture: probe channels={} window_ms=500 verdict={}", c, channel_health_text(verdict));
    for (std::size_t k = 0; k < c; ++k) {
      line += fmt::format(" ch{}(rms={:.5f} peak={:.5f} corr={:.3f})", k, report.rms[k], report.peak[k], report.corr[k]);
    }
    DUZ_INFO(kEngineTarget, "{}", line);
  }
  return verdict;
}

}  // namespace duz::audio
