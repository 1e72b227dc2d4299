/*
 * Sends one WAV file through a transcription client and prints the result as JSON.
 * run_transcribe_cli() parses the arguments, loads the audio as mono float samples, builds the
 * transcriber for the chosen route and waits for its answer. Both routes meet in the same
 * Transcriber pointer, so the code after that choice is shared. Results go to `out` and problems
 * to `err`, with exit code 0 or 1, and any step that fails ends the run.
 */
#include "transcribe_cli/cli.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "transcription/api.hpp"
#include "transcription/http.hpp"
#include "transcription/managed.hpp"
#include "util/json.hpp"

namespace duz::tools {

namespace {

constexpr const char* kUsage =
    "usage: transcribe_cli --route managed|provider --base URL (--token T | --key K --model M)\n"
    "                      [--language L] [--prewarm] FILE.wav\n"
    "  managed:  --base is the service's origin; the token may come from DUZ_TOKEN instead\n"
    "  provider: --base is the provider's API root, to which /v1/audio/transcriptions is\n"
    "            appended (Groq's root ends in /openai); the key may come from DUZ_KEY instead\n"
    "  --prewarm opens the managed connection first, as a session start does\n";

// For the plain strings, empty means not given. Token and key are optional so that an empty value
// on the command line still counts as given and keeps the environment from being read.
struct Options {
  std::string route;
  std::string base;
  std::optional<std::string> token;
  std::optional<std::string> key;
  std::string model;
  std::string language;
  bool prewarm = false;
  std::string file;
};

// Two tables map option names to the fields they fill, so a new text option needs only a new
// entry. A repeated option keeps its last value. A missing token or key is no error here, because
// the environment may still supply it.
tl::expected<Options, std::string> parse_args(std::span<const std::string> args) {
  Options o;
  const std::pair<const char*, std::string*> texts[] = {
      {"--route", &o.route}, {"--base", &o.base}, {"--model", &o.model}, {"--language", &o.language}};
  const std::pair<const char*, std::optional<std::string>*> secrets[] = {{"--token", &o.token}, {"--key", &o.key}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool taken = false;
    // Consumes the following argument by moving `i`, even if it starts with a dash. For "--model
    // m1" at index 0, `i` becomes 1 and the loop goes on at 2. `a` still refers to the option's
    // name afterwards.
    auto next = [&]() -> tl::expected<std::string, std::string> {
      taken = true;
      if (i + 1 >= args.size()) return tl::unexpected(fmt::format("{} needs a value", a));
      return args[++i];
    };
    for (const auto& [name, target] : texts) {
      if (a != name) continue;
      auto v = next();
      if (!v) return tl::unexpected(v.error());
      *target = *v;
    }
    for (const auto& [name, target] : secrets) {
      if (a != name) continue;
      auto v = next();
      if (!v) return tl::unexpected(v.error());
      *target = *v;
    }
    // `i` may already stand on the option's value, which must not be read as an option or file.
    if (taken) continue;
    if (a == "--prewarm") {
      o.prewarm = true;
    } else if (!a.empty() && a[0] == '-') {
      // Only the option's name: "--key=..." would otherwise print the key.
      const std::size_t eq = a.find('=');
      return tl::unexpected(fmt::format("unknown option {}", eq == std::string::npos ? a : a.substr(0, eq + 1)));
    } else if (o.file.empty()) {
      o.file = a;
    } else {
      return tl::unexpected(fmt::format("more than one file given: {}", a));
    }
  }
  if (o.route != "managed" && o.route != "provider") return tl::unexpected(std::string("--route must be managed or provider"));
  if (o.base.empty()) return tl::unexpected(std::string("--base is required"));
  if (o.file.empty()) return tl::unexpected(std::string("no WAV file given"));
  if (o.route == "provider" && o.model.empty()) return tl::unexpected(std::string("--model is required on the provider route"));
  return o;
}

// Assembles the bytes in little-endian order, so the result does not depend on the host's byte
// order. The caller must have checked that four bytes are there.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

// Reads the whole file, walks its chunks to find the format and the samples, and averages the
// channels into one. Nothing is resampled, so a rate other than 16 kHz is an error.
tl::expected<std::vector<float>, std::string> read_wav_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format("{}: cannot be opened", path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return tl::unexpected(fmt::format("{}: not a RIFF/WAVE file", path));
  }
  // Zero stands for "not seen yet". A real data chunk starts at offset 20 or later, so `data_at`
  // cannot be 0 once one was found.
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::size_t data_at = 0, data_size = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = u32_at(bytes, at + 4);
    std::size_t body = at + 8;
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16 && body + 16 <= bytes.size()) {
      format = u16_at(bytes, body);
      channels = u16_at(bytes, body + 2);
      rate = u32_at(bytes, body + 4);
      bits = u16_at(bytes, body + 14);
      // 0xFFFE is the extensible format, whose real format tag is in the first two bytes of the
      // sub-format at offset 24. Without this step, extensible PCM or float files would be refused
      // below.
      if (format == 0xFFFE && size >= 26 && body + 26 <= bytes.size()) format = u16_at(bytes, body + 24);
    } else if (bytes.compare(at, 4, "data") == 0) {
      data_at = body;
      // Limits the chunk to the bytes in the file, so the sample loop stays in range when the
      // declared size is too large.
      data_size = std::min<std::size_t>(size, bytes.size() - body);
      // The walk ends at the first data chunk, so the format chunk has to come before it.
      break;
    }
    at = body + size + (size & 1);
  }
  if (channels == 0 || data_at == 0) return tl::unexpected(fmt::format("{}: no format or data chunk", path));
  if (rate != 16000) {
    return tl::unexpected(fmt::format("{}: {} Hz; the routes send 16 kHz audio (convert it first, e.g. with sox)", path, rate));
  }
  const bool pcm16 = format == 1 && bits == 16;
  const bool float32 = format == 3 && bits == 32;
  if (!pcm16 && !float32) {
    return tl::unexpected(fmt::format("{}: format {} with {} bits; 16-bit PCM or 32-bit float expected", path, format, bits));
  }
  // Cannot be zero: channels was checked above and bits is 16 or 32 here. A stereo 16-bit frame is
  // 4 bytes, so 10 data bytes give 2 samples and the last 2 bytes are ignored.
  const std::size_t frame = static_cast<std::size_t>(channels) * (bits / 8);
  std::vector<float> samples(data_size / frame);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      std::size_t at = data_at + i * frame + c * (bits / 8);
      if (pcm16) {
        // Dividing by 32768 maps the 16-bit range to -1.0 up to just under 1.0; 16384 becomes 0.5.
        sum += static_cast<float>(static_cast<std::int16_t>(u16_at(bytes, at))) / 32768.0f;
      } else {
        std::uint32_t raw = u32_at(bytes, at);
        float v = 0;
        // Copies the bit pattern; a cast would convert the integer's value instead.
        std::memcpy(&v, &raw, sizeof v);
        sum += v;
      }
    }
    // The mean keeps a mix of channels within the range of its inputs: 0.5 and -0.25 give 0.125.
    samples[i] = sum / static_cast<float>(channels);
  }
  return samples;
}

int run_transcribe_cli(std::span<const std::string> args, const EnvLookup& env, std::ostream& out, std::ostream& err) {
  auto options = parse_args(args);
  if (!options) {
    err << "transcribe_cli: " << options.error() << "\n" << kUsage;
    return 1;
  }
  auto samples = read_wav_file(options->file);
  if (!samples) {
    err << "transcribe_cli: " << samples.error() << "\n";
    return 1;
  }

  // Holds a null pointer until one of the branches below assigns it; the only other way out of
  // them is an early return.
  tl::expected<std::shared_ptr<transcription::Transcriber>, std::string> transcriber;
  if (options->route == "managed") {
    // The command line wins over the environment, and an empty token from either is refused before
    // any connection is made.
    std::string token = options->token ? *options->token : env("DUZ_TOKEN").value_or("");
    if (token.empty()) {
      err << "transcribe_cli: the managed route needs --token or DUZ_TOKEN\n";
      return 1;
    }
    // Uses the same base and token as the transcriber created next. The provider route accepts
    // --prewarm but does nothing with it.
    if (options->prewarm) transcription::prewarm_connection(options->base, token);
    transcriber = transcription::ManagedTranscriber::create(token, options->base, options->language);
  } else {
    std::string key = options->key ? *options->key : env("DUZ_KEY").value_or("");
    // The path is simply appended, so the base should not end in a slash. The key is passed on
    // even when empty, and an error from create() is printed below.
    transcriber = transcription::ApiTranscriber::create(key, options->language, options->model,
                                                        options->base + "/v1/audio/transcriptions");
  }
  if (!transcriber) {
    err << transcriber.error() << "\n";
    return 1;
  }

  // Blocks until the transcription has finished or failed.
  auto outcome = (*transcriber)->transcribe(*samples).wait();
  if (!outcome) {
    // An error that carries a quota is printed with its figures as JSON, so a spent limit can be
    // told from other failures, though both exit with 1.
    if (const auto* quota = outcome.error().quota()) {
      err << "limit reached: " << json::dump(transcription::quota_json(*quota)) << "\n";
    } else {
      err << outcome.error().text() << "\n";
    }
    return 1;
  }
  out << json::dump(transcription::result_json(*outcome)) << "\n";
  return 0;
}

}  // namespace duz::tools
