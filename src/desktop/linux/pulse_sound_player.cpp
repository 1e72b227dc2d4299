/*
 * Plays one PCM clip through PulseAudio and blocks the caller until it has played out or a step
 * fails. Each call opens its own connection, waits for a stream to become ready, writes the
 * samples as room appears and then drains. The stream callbacks only wake the waiting thread,
 * which reads the stream's state again for itself. Once the stream exists, every way out releases
 * it.
 */
#include "desktop/linux/pulse_sound_player.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "audio/linux/pulse_connection.hpp"

namespace duz::desktop::linux {

namespace {

using audio::linux::PulseConnection;
using audio::linux::PulseLock;

constexpr std::chrono::milliseconds kConnectLimit{2000};
// Applies to each wait separately, not to the whole clip. The drain adds the playing time: 96000
// bytes of mono at 48000 Hz last 1000 ms, so its limit is 3000 ms.
constexpr std::chrono::milliseconds kStepLimit{2000};

std::string layer_text(const audio::LayerError& e) { return e.text(); }

void wake(pa_stream*, void* connection) { static_cast<PulseConnection*>(connection)->signal(); }
void wake_writable(pa_stream*, size_t, void* connection) { static_cast<PulseConnection*>(connection)->signal(); }

class PulseSoundPlayer final : public SoundPlayer {
 public:
  tl::expected<void, std::string> play(const PcmClip& clip) override {
    auto connection = PulseConnection::connect("duz-sound", kConnectLimit);
    if (!connection) return tl::unexpected(layer_text(connection.error()));
    PulseConnection& c = **connection;

    pa_sample_spec spec{PA_SAMPLE_S16LE, clip.rate, static_cast<std::uint8_t>(clip.channels)};
    if (!pa_sample_spec_valid(&spec)) return tl::unexpected(std::string("the clip's format is not playable"));

    pa_stream* stream = nullptr;
    // The callbacks are cleared first so that disconnecting does not wake the connection again.
    // fail() runs this with the lock already held, so PulseLock has to nest on one thread.
    auto release = [&] {
      PulseLock lock(c);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    };
    {
      PulseLock lock(c);
      stream = pa_stream_new(c.context(), "injection notify", &spec, nullptr);
      if (!stream) return tl::unexpected(std::string(pa_strerror(pa_context_errno(c.context()))));
      pa_stream_set_state_callback(stream, wake, &c);
      pa_stream_set_write_callback(stream, wake_writable, &c);
    }
    auto fail = [&](std::string text) -> tl::expected<void, std::string> {
      release();
      return tl::unexpected(std::move(text));
    };
    auto stream_failed = [&] {
      const auto s = pa_stream_get_state(stream);
      return s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
    };
    {
      PulseLock lock(c);
      if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        return fail(pa_strerror(pa_context_errno(c.context())));
      }
      // Failure also ends the wait; otherwise a refused stream would use up the full two seconds.
      // The state is therefore checked again afterwards.
      auto ready = c.wait_locked([&] { return pa_stream_get_state(stream) == PA_STREAM_READY || stream_failed(); },
                                 kStepLimit);
      if (!ready) return fail(layer_text(ready.error()));
      if (stream_failed()) return fail(pa_strerror(pa_context_errno(c.context())));

      std::size_t written = 0;
      while (written < clip.samples.size()) {
        auto room = c.wait_locked([&] { return pa_stream_writable_size(stream) > 0 || stream_failed(); }, kStepLimit);
        if (!room) return fail(layer_text(room.error()));
        if (stream_failed()) return fail(pa_strerror(pa_context_errno(c.context())));
        // Sizes are in bytes. With 100000 bytes to play and room for 65536, the first pass writes
        // 65536 and the next at most 34464.
        const std::size_t n = std::min(pa_stream_writable_size(stream), clip.samples.size() - written);
        if (pa_stream_write(stream, clip.samples.data() + written, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
          return fail(pa_strerror(pa_context_errno(c.context())));
        }
        written += n;
      }
    }
    // The clip lasts about a second; draining waits for it to play out.
    auto drained = c.run([&] { return pa_stream_drain(stream, &PulseConnection::on_stream_done, &c); },
                         kStepLimit + std::chrono::milliseconds(clip.samples.size() * 1000 /
                                                                (2ull * clip.rate * clip.channels)));
    if (!drained) return fail(layer_text(drained.error()));
    release();
    return {};
  }
};

}  // namespace

std::shared_ptr<SoundPlayer> make_pulse_sound_player() { return std::make_shared<PulseSoundPlayer>(); }

}  // namespace duz::desktop::linux
