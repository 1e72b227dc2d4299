/*
 * Reads raw audio straight from an ALSA device behind the generic raw capture interface. The
 * backend opens a chosen endpoint as an AlsaDevice, which owns the PCM handle. Set-up is a chain:
 * request_raw_mode fills the parameter space, mix_format narrows it, initialise commits it, then
 * come poll descriptors, wake-up threshold, prepare and start. After that the reader waits, asks
 * for the size and fetches a packet; an overrun or suspend met on the way is repaired in place and
 * shows as a mark on the next packet with frames.
 */
#include "audio/linux/alsa_raw.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "audio/linux/pulse_sources.hpp"
#include "util/log.hpp"

namespace duz::audio::linux {

namespace {

// Takes ALSA's negative codes and stores the positive errno: -16 becomes 16 (EBUSY).
OsError alsa_error(int code) { return OsError{-code, snd_strerror(code)}; }

// alsa-lib prints its own complaints to standard error; they go to the debug log instead.
void alsa_lib_message(const char* file, int line, const char* function, int err, const char* format, ...) {
  if (!log::enabled(log::Level::Debug, kRawCaptureTarget)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  DUZ_DEBUG(kRawCaptureTarget, "alsa-lib: {} ({}:{} {}){}{}", text, file ? file : "", line, function ? function : "",
            err ? ": " : "", err ? snd_strerror(err) : "");
}

void quiet_alsa_lib() {
  static std::once_flag once;
  // The handler is process-wide in alsa-lib, so one installation serves every device.
  std::call_once(once, [] { snd_lib_error_set_handler(alsa_lib_message); });
}

RawFormatDescription describe(snd_pcm_format_t format, unsigned channels, unsigned rate) {
  RawFormatDescription d;
  const char* name = snd_pcm_format_name(format);
  d.name = name ? name : "UNKNOWN";
  // Physical width counts storage bits with their padding: S24_LE takes 32, S24_3LE takes 24. A
  // stereo S16_LE frame comes to 16 / 8 * 2 = 4 bytes.
  const int width = snd_pcm_format_physical_width(format);
  d.bits_per_sample = width > 0 ? static_cast<std::uint32_t>(width) : 0;
  d.channels = channels;
  d.sample_rate = rate;
  d.bytes_per_frame = static_cast<std::uint64_t>(d.bits_per_sample / 8) * channels;
  // Only layouts that decode as they are: S24_LE keeps its 24 bits at the bottom of 32 and
  // would read 256 times too quiet as a 32-bit integer.
  switch (format) {
    case SND_PCM_FORMAT_S16_LE:
    case SND_PCM_FORMAT_S24_3LE:
    case SND_PCM_FORMAT_S32_LE: d.encoding = RawEncoding::SignedInteger; break;
    case SND_PCM_FORMAT_FLOAT_LE: d.encoding = RawEncoding::Float; break;
    default: d.encoding = RawEncoding::Other; break;
  }
  return d;
}

class AlsaDevice final : public RawDevice {
 public:
  AlsaDevice(snd_pcm_t* pcm, CaptureEndpoint endpoint, AlsaRawOptions options)
      : pcm_(pcm), endpoint_(std::move(endpoint)), options_(std::move(options)) {
    // A failed allocation leaves hw_ null, which request_raw_mode reports, as a constructor can't
    // answer an error.
    snd_pcm_hw_params_malloc(&hw_);
  }
  ~AlsaDevice() override {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    if (hw_) snd_pcm_hw_params_free(hw_);
  }

  tl::expected<void, OsError> request_raw_mode() override {
    if (!hw_) return tl::unexpected(OsError{ENOMEM, snd_strerror(-ENOMEM)});
    // Resets hw_ to everything the device can do; the later set calls narrow that space, so this
    // must run before mix_format and initialise.
    if (int e = snd_pcm_hw_params_any(pcm_, hw_); e < 0) return tl::unexpected(alsa_error(e));
    if (int e = snd_pcm_hw_params_set_access(pcm_, hw_, SND_PCM_ACCESS_RW_INTERLEAVED); e < 0) {
      return tl::unexpected(alsa_error(e));
    }
    // No resampling inside ALSA: the device's own rate reaches the ring.
    if (int e = snd_pcm_hw_params_set_rate_resample(pcm_, hw_, 0); e < 0) return tl::unexpected(alsa_error(e));
    return {};
  }

  tl::expected<RawFormatDescription, OsError> mix_format() override {
    std::optional<snd_pcm_format_t> chosen;
    // The order of the options is the preference: the first name known to alsa-lib and accepted by
    // the device wins. Testing leaves hw_ unchanged.
    for (const auto& name : options_.formats) {
      const snd_pcm_format_t f = snd_pcm_format_value(name.c_str());
      if (f != SND_PCM_FORMAT_UNKNOWN && snd_pcm_hw_params_test_format(pcm_, hw_, f) == 0) {
        chosen = f;
        break;
      }
    }
    if (!chosen) {
      // None that raw capture reads: describe the device's first format, which the decode refuses.
      for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
        if (snd_pcm_hw_params_test_format(pcm_, hw_, static_cast<snd_pcm_format_t>(f)) == 0) {
          chosen = static_cast<snd_pcm_format_t>(f);
          break;
        }
      }
      if (!chosen) return tl::unexpected(OsError{EINVAL, snd_strerror(-EINVAL)});
    }
    if (int e = snd_pcm_hw_params_set_format(pcm_, hw_, *chosen); e < 0) return tl::unexpected(alsa_error(e));
    // An endpoint that leaves channels or rate at 0 gets 2 and 48000 as the request. The near
    // calls overwrite both variables with what the device grants, and the description reports
    // those values.
    unsigned channels = endpoint_.channels > 0 ? endpoint_.channels : 2;
    if (int e = snd_pcm_hw_params_set_channels_near(pcm_, hw_, &channels); e < 0) return tl::unexpected(alsa_error(e));
    unsigned rate = endpoint_.sample_rate > 0 ? endpoint_.sample_rate : 48000;
    if (int e = snd_pcm_hw_params_set_rate_near(pcm_, hw_, &rate, nullptr); e < 0) return tl::unexpected(alsa_error(e));
    return describe(*chosen, channels, rate);
  }

  tl::expected<void, OsError> initialise(const RawMixFormat& format) override {
    format_ = format;
    // At 48000 Hz this asks for 480 frames; the call below replaces period_ with the granted size,
    // which attach_event later uses as its threshold.
    period_ = std::max<snd_pcm_uframes_t>(format.sample_rate / 100, 32);  // about 10 ms
    if (int e = snd_pcm_hw_params_set_period_size_near(pcm_, hw_, &period_, nullptr); e < 0) {
      return tl::unexpected(alsa_error(e));
    }
    // With 480-frame periods at 48000 Hz this is max(1920, 9600) = 9600 frames, the slack a slow
    // reader has before an overrun.
    snd_pcm_uframes_t buffer = std::max<snd_pcm_uframes_t>(period_ * 4, format.sample_rate / 5);  // ≥ 200 ms
    if (int e = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw_, &buffer); e < 0) return tl::unexpected(alsa_error(e));
    if (int e = snd_pcm_hw_params(pcm_, hw_); e < 0) return tl::unexpected(alsa_error(e));
    // Room for the largest read get_buffer asks for, so bytes_per_frame must match the committed
    // format or readi could write past the end.
    bytes_.resize(static_cast<std::size_t>(kRawScratchFrames * format.bytes_per_frame));
    return {};
  }

  tl::expected<void, OsError> create_event() override {
    const int n = snd_pcm_poll_descriptors_count(pcm_);
    // Without descriptors wait() would have nothing to poll, so a count of 0 is turned into
    // EINVAL.
    if (n <= 0) return tl::unexpected(alsa_error(n < 0 ? n : -EINVAL));
    fds_.resize(static_cast<std::size_t>(n));
    const int got = snd_pcm_poll_descriptors(pcm_, fds_.data(), static_cast<unsigned>(n));
    if (got < 0) return tl::unexpected(alsa_error(got));
    fds_.resize(static_cast<std::size_t>(got));
    return {};
  }

  tl::expected<void, OsError> attach_event() override {
    snd_pcm_sw_params_t* sw = nullptr;
    if (snd_pcm_sw_params_malloc(&sw) < 0) return tl::unexpected(OsError{ENOMEM, snd_strerror(-ENOMEM)});
    // One error variable runs through the chain, so that the structure is freed whichever step
    // fails.
    int e = snd_pcm_sw_params_current(pcm_, sw);
    if (e >= 0) e = snd_pcm_sw_params_set_avail_min(pcm_, sw, period_);  // wake once per period
    if (e >= 0) e = snd_pcm_sw_params(pcm_, sw);
    snd_pcm_sw_params_free(sw);
    if (e < 0) return tl::unexpected(alsa_error(e));
    return {};
  }

  tl::expected<void, OsError> capture_client() override {
    if (int e = snd_pcm_prepare(pcm_); e < 0) return tl::unexpected(alsa_error(e));
    return {};
  }

  tl::expected<void, OsError> start() override {
    if (int e = snd_pcm_start(pcm_); e < 0) return tl::unexpected(alsa_error(e));
    return {};
  }

  bool wait(Duration limit) override {
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    const int ready = poll(fds_.data(), static_cast<nfds_t>(fds_.size()), ms);
    if (ready <= 0) return false;
    unsigned short revents = 0;
    // The descriptors needn't map directly to PCM events, so alsa-lib has to translate what poll
    // reported.
    if (snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), static_cast<unsigned>(fds_.size()), &revents) < 0) {
      return true;  // let the size query find out what is wrong
    }
    return revents != 0;
  }

  tl::expected<std::uint32_t, OsError> next_packet_size() override {
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail == -EPIPE || avail == -ESTRPIPE) {
      // An overrun (or a suspend): frames were lost; restart and mark the next packet.
      if (int e = recover(static_cast<int>(avail)); e < 0) return tl::unexpected(alsa_error(e));
      avail = snd_pcm_avail_update(pcm_);
    }
    if (avail < 0) return tl::unexpected(alsa_error(static_cast<int>(avail)));
    // Capped at what one get_buffer call can fetch; frames beyond that stay in the ring for the
    // next round.
    return static_cast<std::uint32_t>(std::min<snd_pcm_sframes_t>(avail, static_cast<snd_pcm_sframes_t>(kRawScratchFrames)));
  }

  tl::expected<RawPacket, OsError> get_buffer() override {
    const auto want = static_cast<snd_pcm_uframes_t>(kRawScratchFrames);
    snd_pcm_sframes_t got = snd_pcm_readi(pcm_, bytes_.data(), want);
    // The device is open in non-blocking mode: no frames yet makes an empty packet, not an error.
    if (got == -EAGAIN) got = 0;
    if (got == -EPIPE || got == -ESTRPIPE) {
      if (int e = recover(static_cast<int>(got)); e < 0) return tl::unexpected(alsa_error(e));
      got = 0;
    }
    if (got < 0) return tl::unexpected(alsa_error(static_cast<int>(got)));
    // The span points into bytes_, which the next call overwrites, so the packet must be used up
    // before that. The discontinuity mark is held back while packets are empty and cleared with
    // the first frames delivered.
    RawPacket packet{std::span<const std::uint8_t>(bytes_.data(), static_cast<std::size_t>(got) * format_.bytes_per_frame),
                     static_cast<std::uint32_t>(got), false, got > 0 && discontinuity_};
    if (got > 0) discontinuity_ = false;
    return packet;
  }

  tl::expected<void, OsError> release_buffer(std::uint32_t) override { return {}; }  // readi copied it

  std::string_view packet_size_operation() const override { return "snd_pcm_avail_update"; }
  std::string_view get_buffer_operation() const override { return "snd_pcm_readi"; }
  std::string_view release_operation() const override { return "release"; }

 private:
  int recover(int error) {
    discontinuity_ = true;
    if (error == -ESTRPIPE) {
      int e;
      // After a suspend the driver may answer EAGAIN until it is awake; the empty poll is a 10 ms
      // sleep between tries. If resuming fails in another way, the stream is prepared and started
      // again as after an overrun.
      while ((e = snd_pcm_resume(pcm_)) == -EAGAIN) {
        poll(nullptr, 0, 10);
      }
      if (e == 0) return 0;
    }
    if (int e = snd_pcm_prepare(pcm_); e < 0) return e;
    // Prepare only readies the stream; without an explicit start no frames would build up for poll
    // to report.
    return snd_pcm_start(pcm_);
  }

  snd_pcm_t* pcm_;
  snd_pcm_hw_params_t* hw_ = nullptr;
  CaptureEndpoint endpoint_;
  AlsaRawOptions options_;
  RawMixFormat format_;
  snd_pcm_uframes_t period_ = 480;
  std::vector<pollfd> fds_;
  std::vector<std::uint8_t> bytes_;
  bool discontinuity_ = false;
};

class AlsaRawBackend final : public RawCaptureBackend {
 public:
  explicit AlsaRawBackend(AlsaRawOptions options) : options_(std::move(options)) {}

  tl::expected<std::unique_ptr<EndpointDirectory>, OsError> open_directory() override {
    auto directory = std::make_unique<PulseEndpointDirectory>();
    // The directory's error is passed on as the message, with a fixed errno beside it.
    if (auto opened = directory->open(); !opened) return tl::unexpected(OsError{ECONNREFUSED, opened.error()});
    return std::unique_ptr<EndpointDirectory>(std::move(directory));
  }
  tl::expected<std::unique_ptr<RawDevice>, OsError> activate(const CaptureEndpoint& endpoint) override {
    return open_alsa_capture(endpoint, options_);
  }
  // Changes the calling thread, so it has to run on the thread that captures. Linux allows FIFO
  // priorities up to 99, which makes this 10. If the system refuses, for instance for lack of
  // privilege, the answer is false and the scheduling stays as it was.
  bool acquire_realtime() override {
    if (!options_.realtime) return false;
    sched_param param{};
    param.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }
  void release_realtime() override {
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  }

 private:
  AlsaRawOptions options_;
};

}  // namespace

tl::expected<std::unique_ptr<RawDevice>, OsError> open_alsa_capture(const CaptureEndpoint& endpoint,
                                                                    const AlsaRawOptions& options) {
  if (endpoint.address.empty()) {
    return tl::unexpected(OsError{EOPNOTSUPP, fmt::format("'{}' has no ALSA device behind it", endpoint.name)});
  }
  quiet_alsa_lib();
  snd_pcm_t* pcm = nullptr;
  // Non-blocking: a device held by the sound server answers "busy" at once instead of waiting.
  if (int e = snd_pcm_open(&pcm, endpoint.address.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); e < 0) {
    // A failed open leaves no handle to close. The address is added because ALSA's text alone
    // doesn't name the device.
    return tl::unexpected(OsError{-e, fmt::format("{} ({})", snd_strerror(e), endpoint.address)});
  }
  return std::unique_ptr<RawDevice>(std::make_unique<AlsaDevice>(pcm, endpoint, options));
}

std::shared_ptr<RawCaptureBackend> make_alsa_raw_backend(AlsaRawOptions options) {
  return std::make_shared<AlsaRawBackend>(std::move(options));
}

}  // namespace duz::audio::linux
