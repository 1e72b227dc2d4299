#pragma once
// The developer tool that sends one WAV file through the managed or the provider route:
//   transcribe_cli --route managed|provider --base URL (--token T | --key K --model M)
//                  [--language L] [--prewarm] FILE.wav
// It prints the TranscriptionResult as JSON on standard output and exits 0, or prints the
// error text on standard error and exits 1. The token and key may come from DUZ_TOKEN and
// DUZ_KEY instead, so that they stay out of process listings.
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace duz::tools {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Runs the tool; answers the exit status.
int run_transcribe_cli(std::span<const std::string> args, const EnvLookup& env, std::ostream& out, std::ostream& err);

// The samples of a RIFF/WAVE file at 16 kHz (16-bit PCM or 32-bit float, channels averaged).
tl::expected<std::vector<float>, std::string> read_wav_file(const std::string& path);

}  // namespace duz::tools
