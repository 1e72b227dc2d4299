#pragma once
// Two cheap probes inside the capture callbacks. The timing probe counts buffers and frames
// and detects gaps between buffers (a buffer captured later after its predecessor than its
// own length plus a margin), estimating the frames lost. The channel probe measures each
// channel of a multichannel stream over its first half second and classifies the
// microphone; the analysis thread logs that verdict once per opened device.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace duz::audio {

inline constexpr std::string_view kCaptureTarget = "vozozivorize_dod::audio::capture";
inline constexpr std::string_view kEngineTarget = "vozozivorize_dod::audio::engine";

// The process-wide capture counters (relaxed atomics: they are statistics).
struct CaptureCounters {
  std::atomic<std::uint64_t> callback_count{0};   // CALLBACK_COUNT
  std::atomic<std::uint64_t> callback_frames{0};  // CALLBACK_FRAMES
  std::atomic<std::uint64_t> callback_gaps{0};    // CALLBACK_GAPS
  std::atomic<std::uint64_t> lost_frames{0};      // LOST_FRAMES
};
CaptureCounters& capture_counters();

struct CaptureCounterValues {
  std::uint64_t callback_count = 0;
  std::uint64_t callback_frames = 0;
  std::uint64_t callback_gaps = 0;
  std::uint64_t lost_frames = 0;
  bool operator==(const CaptureCounterValues&) const = default;
};
CaptureCounterValues read_capture_counters();
// Sets all four to 0 (session start).
void reset_capture_counters();

// Per-stream state of the timing probe; belongs to the capture thread alone.
struct CallbackTiming {
  std::optional<Instant> last_capture;
  std::uint32_t sample_rate = 0;
};

// Counts one buffer of `frames` frames whose first frame was captured at `capture`.
void record_callback_timing(CallbackTiming& timing, Instant capture, std::uint64_t frames);

inline constexpr std::size_t kProbeChannels = 8;

struct CaptureProbeReport {
  std::array<float, kProbeChannels> rms{};
  std::array<float, kProbeChannels> peak{};
  std::array<float, kProbeChannels> corr{};
  std::uint64_t channels = 0;
};

// The one-time hand-over of a stream's probe report to the analysis thread. The capture
// side writes `report`, then sets `ready` (release); the reader takes it with take_probe_report.
struct ProbeSlot {
  CaptureProbeReport report;
  std::atomic<bool> ready{false};
};
using ProbeSlotHandle = std::shared_ptr<ProbeSlot>;
ProbeSlotHandle new_probe_slot();

// The report when it is ready, consuming it (an atomic swap of `ready` to false, acquire).
std::optional<CaptureProbeReport> take_probe_report(ProbeSlot& slot);

enum class ChannelHealth : std::uint8_t { AllChannelsSilent, DeadChannel, DuplicatedMono, DistinctCapsules };
std::string_view channel_health_text(ChannelHealth health);

// The down-mix scratch together with the channel-probe accumulators; one per open stream,
// owned by the capture side.
struct ChannelProbeBuffer {
  std::vector<float> mono;
  std::uint64_t channels = 1;
  std::array<double, kProbeChannels> sum_sq{};
  std::array<double, kProbeChannels> cross{};
  std::array<float, kProbeChannels> peak{};
  ProbeSlotHandle slot;  // held while the probe still runs
  std::uint64_t frames_seen = 0;
  std::uint64_t window_frames = 0;
};

inline constexpr std::size_t kMonoScratchCapacity = 8192;

// The slot is kept only for 2 to 8 channels: other streams are never probed.
ChannelProbeBuffer new_channel_probe_buffer(std::uint64_t channels, std::uint32_t sample_rate, ProbeSlotHandle slot);

// Accumulates one buffer of interleaved samples; publishes the report once the half-second
// window is full and lets go of the slot. Does nothing once the slot is gone.
void accumulate_channel_probe(ChannelProbeBuffer& probe, std::span<const float> samples);

// The verdict for a report, logged as one info line under the engine's target.
ChannelHealth classify_channel_health(CaptureProbeReport report);

}  // namespace duz::audio
