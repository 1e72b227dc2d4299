/*
 * Builds a short click as a complete WAV image in a constant expression, and plays it on request
 * away from the caller's thread. make_wav writes the header and mixes the tones, and the result
 * lives in a constant array. NotifySound hands a task to its executor; the task parses that array
 * back into a PcmClip and gives it to the player. The clip only views the WAV bytes, so they must
 * outlive it; the constant array does.
 */
#include "desktop/sound.hpp"

#include <array>

#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::desktop {

namespace {

// The click: two short tones a fourth apart, each with a 0.5 ms rise and a 3 ms decay, the
// second starting while the first fades, so that it reads as one bright tick.
constexpr std::size_t kClickStart = 1433;  // 65 ms at 22050 Hz
constexpr std::size_t kClickLength = 441;  // 20 ms
struct Tone {
  double hz;
  std::size_t from;  // samples after the click's start
  double amplitude;
};
// The second tone enters 150 samples (about 6.8 ms) in, when the first has decayed to roughly an
// eighth of its peak. The amplitudes add up to 0.80, which keeps the mix below full scale.
constexpr std::array<Tone, 2> kTones{{{1760.0, 0, 0.42}, {2349.3, 150, 0.38}}};
constexpr std::size_t kRise = 11;
constexpr double kDecayMs = 3.0;

constexpr double kPi = 3.14159265358979323846;

// sin(x), for any x, by its Taylor series on [-pi/2, pi/2].
constexpr double sine(double x) {
  // Whole turns are removed first, then the angle is folded into [-pi/2, pi/2], where nine more
  // series terms are ample. For x = 4, no whole turn is removed, x > pi gives -2.283, and the last
  // fold gives -0.858, whose sine is -0.757, as for 4. The cast to long long limits how large x
  // may be.
  const double turns = x / (2 * kPi);
  x -= 2 * kPi * static_cast<double>(static_cast<long long>(turns));
  if (x > kPi) x -= 2 * kPi;
  if (x < -kPi) x += 2 * kPi;
  if (x > kPi / 2) x = kPi - x;
  if (x < -kPi / 2) x = -kPi - x;
  double term = x;
  double sum = x;
  for (int n = 1; n < 10; ++n) {
    term *= -x * x / static_cast<double>((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

// e^-y for a small y >= 0.
constexpr double exp_neg_small(double y) {
  double term = 1;
  double sum = 1;
  for (int n = 1; n < 12; ++n) {
    term *= -y / n;
    sum += term;
  }
  return sum;
}

constexpr std::size_t kWavBytes = kWavHeaderBytes + 2 * kNotifySamples;

constexpr std::array<std::uint8_t, kWavBytes> make_wav() {
  std::array<std::uint8_t, kWavBytes> out{};
  // Writes the lowest byte first, the order RIFF uses, whatever the byte order of the machine.
  auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  auto tag = [&](std::size_t at, const char (&text)[5]) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(text[i]);
  };
  const std::uint32_t data_bytes = 2 * kNotifySamples;
  tag(0, "RIFF");
  // The RIFF size leaves out the tag and the size field themselves: 36 + 47232 = 47268, which is
  // the whole array of 47276 bytes less 8.
  put(4, 36 + data_bytes, 4);
  tag(8, "WAVE");
  tag(12, "fmt ");
  put(16, 16, 4);
  put(20, 1, 2);  // PCM
  put(22, 1, 2);  // mono
  put(24, kNotifyRate, 4);
  put(28, kNotifyRate * 2, 4);
  put(32, 2, 2);
  put(34, 16, 2);
  tag(36, "data");
  put(40, data_bytes, 4);

  std::array<double, kClickLength> click{};
  // The factor for one sample: 1000 / (3 * 22050) is about 0.0151, so each sample keeps about
  // 0.985 of the envelope before it.
  const double decay = exp_neg_small(1000.0 / (kDecayMs * kNotifyRate));
  for (const Tone& tone : kTones) {
    double envelope = 0;
    for (std::size_t i = tone.from; i < kClickLength; ++i) {
      const std::size_t t = i - tone.from;
      // The rise goes from 1/11 at t = 0 to 1 at t = 10; from t = 11 on, the previous value is
      // multiplied by the decay, so the samples must be visited in order.
      envelope = t < kRise ? static_cast<double>(t + 1) / kRise : envelope * decay;
      click[i] += tone.amplitude * envelope * sine(2 * kPi * tone.hz * static_cast<double>(t) / kNotifyRate);
    }
  }
  for (std::size_t i = 0; i < kClickLength; ++i) {
    double x = click[i] * 32767.0;
    x = x > 32767.0 ? 32767.0 : (x < -32768.0 ? -32768.0 : x);
    // The cast cuts towards zero, so half a step is added away from zero first to round to the
    // nearest value. The clamp above keeps the result within int16_t.
    const auto sample = static_cast<std::int16_t>(x < 0 ? x - 0.5 : x + 0.5);
    put(kWavHeaderBytes + 2 * (kClickStart + i), static_cast<std::uint16_t>(sample), 2);
  }
  return out;
}

constexpr std::array<std::uint8_t, kWavBytes> kNotifyWav = make_wav();

// Does no bounds check: the caller must have made sure that at + width lies within bytes. The same
// holds for the four bytes has_tag reads.
std::uint32_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

bool has_tag(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view tag) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data() + at), 4) == tag;
}

}  // namespace

std::span<const std::uint8_t> injection_notify_wav() { return kNotifyWav; }

tl::expected<PcmClip, std::string> parse_pcm16_wav(std::span<const std::uint8_t> wav) {
  if (wav.size() < 12 || !has_tag(wav, 0, "RIFF") || !has_tag(wav, 8, "WAVE")) {
    return tl::unexpected(std::string("not a RIFF/WAVE file"));
  }
  PcmClip clip;
  bool have_format = false;
  bool have_data = false;
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::size_t size = read_le(wav, at + 4, 4);
    const std::size_t body = at + 8;
    // body is at most wav.size() here, so the subtraction cannot wrap, whereas body + size could
    // on a narrow size_t.
    if (size > wav.size() - body) return tl::unexpected(std::string("a chunk runs past the end of the file"));
    if (has_tag(wav, at, "fmt ")) {
      if (size < 16) return tl::unexpected(std::string("the format chunk is too short"));
      if (read_le(wav, body, 2) != 1 || read_le(wav, body + 14, 2) != 16) {
        return tl::unexpected(std::string("not 16-bit PCM"));
      }
      clip.channels = static_cast<std::uint16_t>(read_le(wav, body + 2, 2));
      clip.rate = read_le(wav, body + 4, 4);
      have_format = clip.channels > 0 && clip.rate > 0;
    } else if (has_tag(wav, at, "data")) {
      // An odd last byte is half a sample and is dropped. If there are several data chunks, the
      // last one wins.
      clip.samples = wav.subspan(body, size - size % 2);
      have_data = true;
    }
    // RIFF pads chunks of odd length to an even offset, so a 5-byte chunk moves on by 6 bytes
    // after its header. Chunks with other tags are skipped the same way.
    at = body + size + size % 2;
  }
  if (!have_format) return tl::unexpected(std::string("no usable format chunk"));
  if (!have_data) return tl::unexpected(std::string("no data chunk"));
  return clip;
}

NotifySound::NotifySound(std::shared_ptr<SoundPlayer> player, Executor run_off_thread)
    : player_(std::move(player)), run_off_thread_(std::move(run_off_thread)) {
  if (!run_off_thread_) run_off_thread_ = [](std::function<void()> task) { spawn_blocking(std::move(task)); };
}

void NotifySound::play_injection_notify() {
  // The task holds its own reference to the player, so it does not depend on this NotifySound
  // still existing when it runs.
  auto player = player_;
  run_off_thread_([player] {
    auto clip = parse_pcm16_wav(injection_notify_wav());
    // Starts as the failure for a null player, and is overwritten by the parse error or by the
    // player's own result.
    tl::expected<void, std::string> played = tl::unexpected(std::string("no sound player"));
    if (!clip) {
      played = tl::unexpected(clip.error());
    } else if (player) {
      played = player->play(*clip);
    }
    if (!played) {
      DUZ_WARN(kSoundLogTarget, "injection notify sound failed to play");
      DUZ_DEBUG(kSoundLogTarget, "injection notify sound: {}", played.error());
    }
  });
}

}  // namespace duz::desktop
