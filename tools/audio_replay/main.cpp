// audio_replay: runs a WAV file of any rate and channel count through the analysis chain (or,
// with --engine, through the capture engine and analysis thread) and prints one JSON line per
// speech signal, per telemetry frame and per report line, then a summary; `--out` writes the
// kept utterance as a 16 kHz mono WAV file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <sndfile.h>

#include "audio/vad.hpp"
#include "audio/wav.hpp"
#include "engine_replay.hpp"
#include "replay.hpp"
#include "util/log.hpp"

namespace {

// Goes to standard output for --help and to standard error after a usage error. The values and
// limits it names must be kept in step with the parsing in main.
constexpr const char* kUsage =
    "usage: audio_replay [--preset fast|balanced|accurate|noisy] [--end caller|silence]\n"
    "                    [--out UTTERANCE.wav] [--block FRAMES] [--gain G] INPUT.wav\n"
    "       audio_replay --engine [--pace drained|realtime] [--preset ...] [--end ...]\n"
    "                    [--out UTTERANCE.wav] INPUT.wav\n"
    "Prints JSON lines: {\"signal\":B,\"frame\":N,\"ms\":T} per speech signal (T is the end of\n"
    "frame N of the 16 kHz stream), {\"telemetry\":{...},\"ms\":T} per telemetry frame (virtual\n"
    "clock), {\"report\":\"...\"} per detection report line and a closing summary line.\n"
    "--end caller ends the session at the end of the file; silence lets the segmenter end it.\n"
    "--block is the number of input frames per analysis block (default 10 ms).\n"
    "--engine runs one hands-free session through the audio control loop, the capture engine\n"
    "and the analysis thread, the file standing in for the microphone in 10 ms buffers: as fast\n"
    "as the analysis thread takes them (drained, the default) or in real time. It prints the\n"
    "signal and telemetry lines and a summary {\"utterance\":..,\"frames\":N,\"ended_by\":..};\n"
    "the session ends at the end signal or at the end of the file.\n";

// Samples are interleaved: two channels are stored as left, right, left, right, so the size is
// frames times channels.
struct Input {
  std::vector<float> samples;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// Returns false with error filled in when the file cannot be opened or has an unusable format;
// input is then left as it was.
bool read_input(const std::string& path, Input& input, std::string& error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    // There is no handle after a failed open, so libsndfile is asked with null for the reason of
    // that failure.
    error = "could not read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  // The channel count is stored in 16 bits below, so anything above 65535 is refused and not cut
  // down by the cast.
  if (info.channels <= 0 || info.channels > 65535 || info.samplerate <= 0) {
    sf_close(file);
    error = "unsupported format in " + path;
    return false;
  }
  input.rate = static_cast<std::uint32_t>(info.samplerate);
  input.channels = static_cast<std::uint16_t>(info.channels);
  // Room for 4096 frames, not samples: a stereo file needs 8192 floats.
  std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
  for (;;) {
    const sf_count_t got = sf_readf_float(file, block.data(), 4096);
    if (got <= 0) break;
    // sf_readf_float counts frames, hence the factor: a last block of 1000 stereo frames adds 2000
    // floats and the rest of the buffer is ignored.
    input.samples.insert(input.samples.end(), block.begin(), block.begin() + got * info.channels);
  }
  sf_close(file);
  return true;
}

// Writes the utterance when asked, then prints the summary line.
int finish(duz::json::Json& summary, const std::optional<std::vector<float>>& utterance, const std::string& out_path) {
  // Without --out the summary has no "out" field. With it, the field is null when no utterance was
  // kept, and no file is created or overwritten.
  if (!out_path.empty()) {
    if (!utterance) {
      summary["out"] = nullptr;
    } else {
      auto bytes = duz::audio::encode_wav(*utterance);
      std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
      if (bytes) out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      if (!bytes || !out.good()) {
        // The summary is still printed when writing fails, but without "out", and the exit code is
        // 1.
        std::cout << duz::json::dump(summary) << "\n";
        std::cerr << "audio_replay: could not write " << out_path << "\n";
        return 1;
      }
      summary["out"] = out_path;
    }
  }
  std::cout << duz::json::dump(summary) << std::endl;
  return 0;
}

// The file as the only microphone, named after the file.
int run_engine(const std::string& in_path, Input input, const duz::audio_replay::ReplayOptions& options,
               duz::audio_replay::Pacing pacing, const std::string& out_path) {
  // The samples are moved, not copied. Only the last path component becomes the device name:
  // takes/a.wav is opened as a.wav.
  duz::audio_replay::FileSource source{std::filesystem::path(in_path).filename().string(), std::move(input.samples),
                                       input.rate, input.channels};
  // Block size and gain have no place in these options, which is why main refuses them together
  // with --engine.
  duz::audio_replay::EngineReplayOptions engine{options.preset, options.end, pacing, options.cap_base};
  // Lines are printed while the session runs, so some may already be out when the replay fails.
  auto result = duz::audio_replay::replay_on_engine(std::move(source), engine, [](const duz::json::Json& line) {
    std::cout << duz::json::dump(line) << "\n";
  });
  if (!result) {
    std::cerr << "audio_replay: " << result.error() << "\n";
    return 1;
  }
  auto summary = duz::audio_replay::engine_summary_line(*result);
  return finish(summary, result->utterance, out_path);
}

// Exit code 2 marks a wrong command line, 1 a run that failed.
int usage_error(const std::string& message) {
  std::cerr << "audio_replay: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  duz::audio_replay::ReplayOptions options;
  std::string in_path, out_path;
  // chain_only is only noted while parsing, because --engine may still follow; the conflict is
  // checked after the loop.
  bool engine = false, chain_only = false;
  duz::audio_replay::Pacing pacing = duz::audio_replay::Pacing::Drained;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the option's value, whatever it looks like, and advances i so the
    // loop skips it. Null means the command line has ended.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--preset") {
      const char* v = value();
      // A missing value and an unknown name both end as nullopt and share one message.
      auto preset = v ? duz::audio::detection_preset_from_wire(v) : std::nullopt;
      if (!preset) return usage_error("--preset takes fast, balanced, accurate or noisy");
      options.preset = *preset;
    } else if (arg == "--end") {
      const char* v = value();
      if (v && std::string_view(v) == "caller") {
        options.end = duz::audio::UtteranceEnd::Caller;
      } else if (v && std::string_view(v) == "silence") {
        options.end = duz::audio::UtteranceEnd::DetectedSilence;
      } else {
        return usage_error("--end takes caller or silence");
      }
    } else if (arg == "--out") {
      const char* v = value();
      if (!v) return usage_error("--out takes a file name");
      out_path = v;
    } else if (arg == "--engine") {
      engine = true;
    } else if (arg == "--pace") {
      const char* v = value();
      if (v && std::string_view(v) == "drained") {
        pacing = duz::audio_replay::Pacing::Drained;
      } else if (v && std::string_view(v) == "realtime") {
        pacing = duz::audio_replay::Pacing::RealTime;
      } else {
        return usage_error("--pace takes drained or realtime");
      }
    } else if (arg == "--block") {
      chain_only = true;
      const char* v = value();
      char* end = nullptr;
      const unsigned long n = v ? std::strtoul(v, &end, 10) : 0;
      // v is tested first because end is set only when there was something to parse. The rest
      // refuses trailing text such as 12x, an empty value, which parses as 0, and -5, which wraps
      // to a huge number above the limit.
      if (!v || *end != '\0' || n == 0 || n > 1'000'000) return usage_error("--block takes a number of frames");
      options.block_frames = n;
    } else if (arg == "--gain") {
      chain_only = true;
      const char* v = value();
      char* end = nullptr;
      const float g = v ? std::strtof(v, &end) : 0.0f;
      // Written as a negated range so that nan, which strtof accepts, is refused too: every
      // comparison with it is false.
      if (!v || *end != '\0' || !(g >= 1.0f && g <= 32.0f)) return usage_error("--gain takes a number from 1 to 32");
      options.detector_gain = g;
    } else if (!arg.starts_with("--") && in_path.empty()) {
      // Only the first free argument is the input; a second one, or an unknown option starting
      // with two dashes, falls through to the error below.
      in_path = arg;
    } else {
      return usage_error("unexpected argument " + std::string(arg));
    }
  }
  if (in_path.empty()) return usage_error("no input file");
  if (engine && chain_only) return usage_error("--block and --gain do not apply to --engine");

  duz::log::install_console_logger();
  Input input;
  std::string error;
  if (!read_input(in_path, input, error)) {
    std::cerr << "audio_replay: " << error << "\n";
    return 1;
  }
  // The engine path takes over the samples and prints its own summary; everything below is the
  // offline chain.
  if (engine) return run_engine(in_path, std::move(input), options, pacing, out_path);

  auto result = duz::audio_replay::replay(input.samples, input.rate, input.channels, options,
                                          duz::audio::webrtc_voice_detector());
  if (!result) {
    std::cerr << "audio_replay: " << result.error() << "\n";
    return 1;
  }
  // Unlike the engine path, the offline replay hands over its lines together at the end, so a
  // failed run prints none.
  for (const auto& line : result->lines) std::cout << duz::json::dump(line) << "\n";
  auto summary = duz::audio_replay::summary_line(*result);

  return finish(summary, result->utterance, out_path);
}
