/*
 * Brings up a raw capture device, then converts its packets to float samples and feeds them to the
 * capture ring until a stop or a failure. bring_up finds the endpoint, activates it and takes the
 * device through its start-up steps in a fixed order, with the decoded format passed on to the
 * conversion. raw_capture_thread reports the outcome once, before the first packet is read. The
 * stop flag is shared with the engine, and the sample rate, error flag and counters are shared
 * with the rest of capture.
 */
#include "audio/raw_capture.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio/capture.hpp"
#include "util/log.hpp"

namespace duz::audio {

std::string_view raw_sample_format_name(RawSampleFormat format) {
  switch (format) {
    case RawSampleFormat::I16: return "I16";
    case RawSampleFormat::Packed24: return "Packed24";
    case RawSampleFormat::I32: return "I32";
    case RawSampleFormat::F32: return "F32";
  }
  return "F32";
}

std::size_t raw_sample_bytes(RawSampleFormat format) {
  switch (format) {
    case RawSampleFormat::I16: return 2;
    case RawSampleFormat::Packed24: return 3;
    case RawSampleFormat::I32:
    case RawSampleFormat::F32: return 4;
  }
  return 4;
}

tl::expected<RawMixFormat, CaptureError> decode_raw_mix_format(const RawFormatDescription& d) {
  auto unsupported = [](std::string text) { return tl::unexpected(CaptureError{std::move(text), CaptureErrorKind::Unsupported}); };
  RawMixFormat mix;
  // A device that reports zero channels is read as mono, so frame and sample counts do not become
  // zero.
  mix.channels = std::max<std::uint64_t>(d.channels, 1);
  std::optional<RawSampleFormat> format;
  if (d.encoding == RawEncoding::SignedInteger) {
    if (d.bits_per_sample == 16) format = RawSampleFormat::I16;
    if (d.bits_per_sample == 24) format = RawSampleFormat::Packed24;
    if (d.bits_per_sample == 32) format = RawSampleFormat::I32;
  } else if (d.encoding == RawEncoding::Float && d.bits_per_sample == 32) {
    format = RawSampleFormat::F32;
  }
  if (!format) return unsupported(fmt::format("unsupported raw format: tag={} bits={}", d.name, d.bits_per_sample));
  mix.format = *format;
  const std::uint64_t bytes = raw_sample_bytes(*format);
  mix.bytes_per_frame = bytes * mix.channels;
  // The conversion steps through the bytes by sample width, so a padded layout would be misread.
  // Stereo with 24-bit samples must report 2 × 3 = 6 bytes per frame; 8 is refused.
  if (mix.bytes_per_frame != d.bytes_per_frame) {
    return unsupported(fmt::format("frame size {} disagrees with {} channels of {} ({} bytes)", d.bytes_per_frame,
                                   mix.channels, raw_sample_format_name(*format), mix.bytes_per_frame));
  }
  mix.sample_rate = d.sample_rate;
  return mix;
}

namespace {
// Assembles the bytes as unsigned values, since a shift into the sign bit is only cast to signed
// at the end; the result does not depend on the host's byte order.
std::int32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}
}  // namespace

void convert_raw_samples(const RawMixFormat& format, std::span<const std::uint8_t> bytes, std::uint64_t frames,
                         std::vector<float>& out) {
  const std::size_t count = static_cast<std::size_t>(frames * format.channels);
  const std::size_t width = raw_sample_bytes(format.format);
  // Limits reading to whole samples present in `bytes`. Ten stereo I16 frames need 40 bytes; given
  // 30, the first 15 samples are converted and the last 5 become zero.
  const std::size_t usable = std::min(count, bytes.size() / width);
  out.resize(count);
  const std::uint8_t* in = bytes.data();
  float* dst = out.data();
  // Scaling by powers of two maps the most negative integer to exactly -1.0.
  constexpr float k2pow15 = 1.0f / 32768.0f;
  constexpr float k2pow31 = 1.0f / 2147483648.0f;
  switch (format.format) {
    case RawSampleFormat::I16:
      for (std::size_t i = 0; i < usable; ++i, in += 2) {
        // The detour through 16 bits restores the sign: bytes FF FF become 65535, then -1.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[0] | in[1] << 8));
        dst[i] = static_cast<float>(v) * k2pow15;
      }
      break;
    case RawSampleFormat::Packed24:
      // The 24-bit value goes to the top of a 32-bit integer, so its sign comes along.
      for (std::size_t i = 0; i < usable; ++i, in += 3) {
        // Bytes 00 00 80 become the lowest 32-bit value and so -1.0, which lets this case share
        // the 32-bit scale.
        const auto top = static_cast<std::int32_t>(static_cast<std::uint32_t>(in[0]) << 8 |
                                                   static_cast<std::uint32_t>(in[1]) << 16 |
                                                   static_cast<std::uint32_t>(in[2]) << 24);
        dst[i] = static_cast<float>(top) * k2pow31;
      }
      break;
    case RawSampleFormat::I32:
      for (std::size_t i = 0; i < usable; ++i, in += 4) dst[i] = static_cast<float>(read_le32(in)) * k2pow31;
      break;
    // Copied bit for bit, so values beyond ±1 and not-a-number pass through unchanged.
    case RawSampleFormat::F32: std::memcpy(dst, in, usable * sizeof(float)); break;
  }
  // Reused buffers still hold the previous packet's samples, so the part without input must be
  // cleared.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(usable), out.end(), 0.0f);
}

// Groups error numbers by what they mean for the caller: EBUSY gives DeviceBusy, ENODEV gives
// DeviceUnavailable, and a number not listed stays Other. The text is kept in the message either
// way.
CaptureError raw_capture_error(std::string_view context, const OsError& error) {
  CaptureErrorKind kind = CaptureErrorKind::Other;
  switch (error.code) {
    case ENODEV:
    case ENOENT:
    case ENXIO:
    case ESHUTDOWN: kind = CaptureErrorKind::DeviceUnavailable; break;
    case EBUSY:
    case EAGAIN: kind = CaptureErrorKind::DeviceBusy; break;
    case EINVAL:
    case EOPNOTSUPP: kind = CaptureErrorKind::Unsupported; break;
    case EACCES:
    case EPERM: kind = CaptureErrorKind::PermissionDenied; break;
    default: break;
  }
  return CaptureError{fmt::format("{}: {}", context, error.text), kind};
}

tl::expected<CaptureEndpoint, std::string> find_capture_endpoint(EndpointDirectory& directory, std::string_view name) {
  if (name.empty() || name == "default") {
    // fall through to the default endpoint
  } else {
    auto list = directory.active_capture_endpoints();
    if (!list) return tl::unexpected(fmt::format("could not enumerate capture endpoints: {}", list.error()));
    for (auto& entry : *list) {
      // An endpoint that could not be read is skipped, so one bad entry does not end the search.
      if (entry && entry->name == name) {
        CaptureEndpoint found = std::move(*entry);
        found.matched = true;
        return found;
      }
    }
  }
  auto fallback = directory.default_capture_endpoint();
  if (!fallback) return tl::unexpected(fmt::format("no default capture endpoint: {}", fallback.error()));
  if (fallback->name.empty()) fallback->name = "<unnamed>";
  // Set here whatever the directory filled in, because bring_up relies on it to tell a named match
  // from a fallback.
  fallback->matched = false;
  return fallback;
}

namespace {

// Start-up steps 2 to 12; the first failure is the start-up report. A stop (the engine gave
// up waiting) is obeyed between steps: the device is let go at once instead of held open
// while the shared-mode stream opens it.
tl::expected<std::pair<std::unique_ptr<RawDevice>, std::pair<RawMixFormat, std::string>>, CaptureError> bring_up(
    RawCaptureBackend& backend, const std::string& device, const std::atomic<bool>& stop) {
  const auto stopped = [] { return tl::unexpected(CaptureError{"raw capture stopped", CaptureErrorKind::Other}); };
  if (stop.load(std::memory_order_relaxed)) return stopped();
  auto directory = backend.open_directory();
  // Tested before the directory's own error, so a stop during the call is reported as a stop and
  // not as a device failure.
  if (stop.load(std::memory_order_relaxed)) return stopped();
  if (!directory) return tl::unexpected(raw_capture_error("device enumerator unavailable", directory.error()));
  auto endpoint = find_capture_endpoint(**directory, device);
  if (!endpoint) return tl::unexpected(CaptureError{endpoint.error(), CaptureErrorKind::DeviceUnavailable});
  if (!endpoint->matched && !(device.empty() || device == "default")) {
    // Raw capture never puts the default device in place of a missing named one.
    return tl::unexpected(CaptureError{fmt::format("Device '{}' not found", device), CaptureErrorKind::DeviceUnavailable});
  }
  auto activated = backend.activate(*endpoint);
  if (stop.load(std::memory_order_relaxed)) return stopped();
  if (!activated) return tl::unexpected(raw_capture_error("could not activate the audio client", activated.error()));
  // From here the device is owned locally: each early return below destroys it, which stops the
  // stream and closes the device.
  std::unique_ptr<RawDevice> dev = std::move(*activated);
  if (auto r = dev->request_raw_mode(); !r) return tl::unexpected(raw_capture_error("raw mode was refused", r.error()));
  auto description = dev->mix_format();
  if (!description) return tl::unexpected(raw_capture_error("could not read the raw mix format", description.error()));
  // The format is read after raw mode was requested and decoded before initialise, which needs it.
  // An unsupported format thus ends start-up before a stream is set up.
  auto mix = decode_raw_mix_format(*description);
  if (!mix) return tl::unexpected(mix.error());
  if (auto r = dev->initialise(*mix); !r) return tl::unexpected(raw_capture_error("could not initialise the raw stream", r.error()));
  if (auto r = dev->create_event(); !r) return tl::unexpected(raw_capture_error("could not create the stream event", r.error()));
  if (auto r = dev->attach_event(); !r) return tl::unexpected(raw_capture_error("could not attach the stream event", r.error()));
  if (auto r = dev->capture_client(); !r) return tl::unexpected(raw_capture_error("could not obtain the capture client", r.error()));
  if (auto r = dev->start(); !r) return tl::unexpected(raw_capture_error("could not start the raw stream", r.error()));
  // Last chance to give the device up before it is handed over; a stop that comes later is seen by
  // the capture loop.
  if (stop.load(std::memory_order_relaxed)) return stopped();
  return std::make_pair(std::move(dev), std::make_pair(*mix, std::move(endpoint->name)));
}

}  // namespace

// Takes the inputs by value, so the thread owns the producer and the probe slot. The device lives
// in a local and is therefore closed before the inputs are destroyed.
void raw_capture_thread(RawCaptureInputs inputs) {
  auto up = bring_up(*inputs.backend, inputs.device, *inputs.stop);
  if (!up) {
    (void)inputs.startup.send(RawStartup{std::move(up.error())});
    return;  // the device, the ring's producer half and the probe slot go with `inputs`
  }
  // These are references into `up`, which must stay alive for the whole capture.
  auto& [device, mix_and_name] = *up;
  const RawMixFormat mix = mix_and_name.first;
  DUZ_INFO(kRawCaptureTarget, "raw capture: {} {}Hz {}ch {}", mix_and_name.second, mix.sample_rate, mix.channels,
           raw_sample_format_name(mix.format));
  // A thread the engine gave up on (no answer within its wait) must not touch the values of
  // the shared-mode stream opened in its place: that stream's rate and error flag.
  if (!inputs.stop->load(std::memory_order_relaxed)) {
    // Stored before the start-up report goes out, so that the new rate is already in place when
    // the engine receives it.
    capture_sample_rate().store(mix.sample_rate, std::memory_order_relaxed);
    stream_error_flag().store(false, std::memory_order_relaxed);
  }
  (void)inputs.startup.send(RawStartup{RawStartupSuccess{mix.sample_rate, mix_and_name.second}});

  ChannelProbeBuffer probe = new_channel_probe_buffer(mix.channels, mix.sample_rate, std::move(inputs.probe_slot));
  std::vector<float> scratch;
  // Reserved ahead of the loop so that packets of up to 8192 frames need no allocation; a larger
  // one still works but grows the buffer.
  scratch.reserve(kRawScratchFrames * mix.channels);
  const bool boosted = inputs.backend->acquire_realtime();
  if (!boosted) DUZ_DEBUG(kRawCaptureTarget, "raw capture: MMCSS boost unavailable");

  auto& counters = capture_counters();
  // Only logs, raises the flag and wakes the reader. The caller must also set `failed`, because
  // its break leaves the drain loop alone and the outer loop would go on.
  auto fail = [&](std::string_view operation, const OsError& error) {
    const CaptureError e = raw_capture_error(operation, error);
    DUZ_ERROR(kRawCaptureTarget, "raw capture stream failed: {}", e.message);
    stream_error_flag().store(true, std::memory_order_relaxed);
    inputs.producer.wake();  // the reader sleeps until samples come, and none will
  };
  bool failed = false;
  while (!failed && !inputs.stop->load(std::memory_order_relaxed)) {
    // A wait without data returns to the loop condition, so an idle device still has the stop flag
    // checked about every 200 ms.
    if (!device->wait(kRawPacketWait)) continue;
    // Drain what is waiting; a device that is never empty (one that is not paced by a
    // clock) must still let a stop through.
    while (!inputs.stop->load(std::memory_order_relaxed)) {
      auto size = device->next_packet_size();
      if (!size) {
        fail(device->packet_size_operation(), size.error());
        failed = true;
        break;
      }
      if (*size == 0) break;
      auto packet = device->get_buffer();
      if (!packet) {
        fail(device->get_buffer_operation(), packet.error());
        failed = true;
        break;
      }
      const std::uint32_t frames = packet->frames;
      if (frames > 0) {
        if (packet->silent) {
          // Silence is passed on as zeros instead of being skipped, so the ring receives as many
          // samples as the device captured. The packet's bytes are not read.
          scratch.assign(static_cast<std::size_t>(frames * mix.channels), 0.0f);
        } else {
          convert_raw_samples(mix, packet->data, frames, scratch);
        }
        // The device's own account of an overrun is a gap; the lost frames are the shared-mode
        // timing rule's alone, so raw capture never counts them.
        counters.callback_count.fetch_add(1, std::memory_order_relaxed);
        counters.callback_frames.fetch_add(frames, std::memory_order_relaxed);
        if (packet->discontinuity) counters.callback_gaps.fetch_add(1, std::memory_order_relaxed);
        // The scratch buffer holds exactly frames × channels samples here, from either branch
        // above.
        process_capture_buffer(probe, inputs.producer, inputs.dropped, mix.channels, scratch);
      }
      // Comes after the conversion because the packet's data is valid only until this call. An
      // empty packet is released too, with a count of zero.
      if (auto released = device->release_buffer(frames); !released) {
        fail(device->release_operation(), released.error());
        failed = true;
        break;
      }
    }
  }
  // Reached after a stop and after a failure alike, and only undoes a boost that was granted.
  if (boosted) inputs.backend->release_realtime();
}

}  // namespace duz::audio
