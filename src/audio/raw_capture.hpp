#pragma once
// Raw capture: reading the microphone's hardware device directly, without the sound
// server's processing (echo cancellation, gain control, noise suppression), which otherwise
// pumps the level and confuses the speech detector. The engine runs raw_capture_thread on
// the thread "velmora-raw-capture" and waits for its one start-up report; on any failure it
// falls back to the shared-mode stream. Packets go through process_capture_buffer like
// shared-mode buffers. The Linux backend sits on ALSA (audio/linux/); tests use a fake.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "audio/capture_error.hpp"
#include "audio/capture_ring.hpp"
#include "audio/health.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"

namespace duz::audio {

inline constexpr std::string_view kRawCaptureTarget = "vozozivorize_dod::audio::raw_capture";
inline constexpr const char* kRawCaptureThreadName = "velmora-raw-capture";
inline constexpr Duration kRawPacketWait = std::chrono::milliseconds(200);
inline constexpr std::size_t kRawScratchFrames = 8192;

enum class RawSampleFormat : std::uint8_t { I16 = 0, Packed24 = 1, I32 = 2, F32 = 3 };
std::string_view raw_sample_format_name(RawSampleFormat format);  // "I16", "Packed24", "I32", "F32"
std::size_t raw_sample_bytes(RawSampleFormat format);

struct RawMixFormat {
  std::uint64_t channels = 1;
  std::uint64_t bytes_per_frame = 0;
  std::uint32_t sample_rate = 0;
  RawSampleFormat format = RawSampleFormat::F32;
  bool operator==(const RawMixFormat&) const = default;
};

// How a device describes its samples. Integer samples are little-endian two's complement
// and left-justified in their container (24 valid bits in a 32-bit container read as I32).
enum class RawEncoding : std::uint8_t { SignedInteger, Float, Other };
struct RawFormatDescription {
  RawEncoding encoding = RawEncoding::Other;
  std::string name;  // the device's own name for the format ("S16_LE", "S24_3LE", ...)
  std::uint32_t bits_per_sample = 0;  // container bits
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t bytes_per_frame = 0;  // as the device reports it
};

tl::expected<RawMixFormat, CaptureError> decode_raw_mix_format(const RawFormatDescription& description);

// Converts frames × bytes_per_frame bytes to f32 into `out` (resized to frames × channels).
void convert_raw_samples(const RawMixFormat& format, std::span<const std::uint8_t> bytes, std::uint64_t frames,
                         std::vector<float>& out);

// A failure of the platform below raw capture: its error number and its text.
struct OsError {
  int code = 0;
  std::string text;
};

// "{context}: {text}" with the kind the error number implies.
CaptureError raw_capture_error(std::string_view context, const OsError& error);

// The result of looking a device up by name: `matched` is false when the default device was
// taken instead. `address` is the backend's name for the hardware behind it (empty when
// there is none); rate and channels are what the sound server runs it at (0 unknown); `id`
// is the sound server's own name for the device.
struct CaptureEndpoint {
  std::string name;
  std::string address;
  bool matched = false;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::string id;
};

// Capture endpoints as a directory (the sound server's source list here).
class EndpointDirectory {
 public:
  virtual ~EndpointDirectory() = default;
  // The active capture endpoints in order; an entry that could not be read is an error text.
  virtual tl::expected<std::vector<tl::expected<CaptureEndpoint, std::string>>, std::string> active_capture_endpoints() = 0;
  virtual tl::expected<CaptureEndpoint, std::string> default_capture_endpoint() = 0;
};

// Name empty or "default": the default endpoint (matched false). Otherwise the first active
// endpoint of that exact name (matched true), else the default endpoint (matched false).
tl::expected<CaptureEndpoint, std::string> find_capture_endpoint(EndpointDirectory& directory, std::string_view name);

// One packet of captured frames, valid until it is released.
struct RawPacket {
  std::span<const std::uint8_t> data;
  std::uint32_t frames = 0;
  bool silent = false;         // the device says the packet is silence, whatever it holds
  bool discontinuity = false;  // frames were lost before this packet (an overrun)
};

// An opened raw device, brought up step by step; each failing step names its context.
class RawDevice {
 public:
  virtual ~RawDevice() = default;  // stops the stream and closes the device
  virtual tl::expected<void, OsError> request_raw_mode() = 0;
  virtual tl::expected<RawFormatDescription, OsError> mix_format() = 0;
  virtual tl::expected<void, OsError> initialise(const RawMixFormat& format) = 0;
  virtual tl::expected<void, OsError> create_event() = 0;
  virtual tl::expected<void, OsError> attach_event() = 0;
  virtual tl::expected<void, OsError> capture_client() = 0;
  virtual tl::expected<void, OsError> start() = 0;
  // Waits for the device's event for at most `limit`: true when data may be waiting.
  virtual bool wait(Duration limit) = 0;
  // The frames of the next packet (0 ends the drain); failures carry the operation's name.
  virtual tl::expected<std::uint32_t, OsError> next_packet_size() = 0;
  virtual tl::expected<RawPacket, OsError> get_buffer() = 0;
  virtual tl::expected<void, OsError> release_buffer(std::uint32_t frames) = 0;
  // Names of the three loop operations, for the failure text.
  virtual std::string_view packet_size_operation() const { return "GetNextPacketSize"; }
  virtual std::string_view get_buffer_operation() const { return "GetBuffer"; }
  virtual std::string_view release_operation() const { return "ReleaseBuffer"; }
};

class RawCaptureBackend {
 public:
  virtual ~RawCaptureBackend() = default;
  // A snapshot of the device directory (its failure: "device enumerator unavailable").
  virtual tl::expected<std::unique_ptr<EndpointDirectory>, OsError> open_directory() = 0;
  virtual tl::expected<std::unique_ptr<RawDevice>, OsError> activate(const CaptureEndpoint& endpoint) = 0;
  // Real-time scheduling for the calling thread; false when refused.
  virtual bool acquire_realtime() = 0;
  virtual void release_realtime() = 0;
};

struct RawStartupSuccess {
  std::uint32_t sample_rate = 0;
  std::string name;
};
using RawStartup = std::variant<RawStartupSuccess, CaptureError>;

struct RawCaptureInputs {
  std::string device;
  CaptureProducer producer;
  DroppedSamples dropped;
  ProbeSlotHandle probe_slot;
  std::shared_ptr<std::atomic<bool>> stop;
  OneShotSender<RawStartup> startup;
  std::shared_ptr<RawCaptureBackend> backend;
};

// The thread body: sends exactly one RawStartup, then captures until the stop flag is set or
// the stream fails (error log, stream error flag set).
void raw_capture_thread(RawCaptureInputs inputs);

}  // namespace duz::audio
