#pragma once
// The evaluation recorder: when VELMORA_VOICE_GOLDEN_DIR names a directory, every utterance
// handed to transcription is also saved there as the next numbered clip ("clip-007.wav"),
// so that recordings can be replayed later against the detector and the transcription routes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace duz::audio::eval {

inline constexpr std::string_view kLogTarget = "vozozivorize_dod::eval::record";
inline constexpr const char* kGoldenDirVar = "VELMORA_VOICE_GOLDEN_DIR";

// The directory from the environment, trimmed; none when unset, not valid UTF-8 or blank.
std::optional<std::filesystem::path> golden_set_dir();

// "clip-" + the number zero-padded to at least three digits + ".wav".
std::string clip_file_name(std::uint64_t number);

// The number of a clip file name, case-sensitive: "clip-+5.wav" is 5, "Clip-5.wav" is none.
std::optional<std::uint64_t> parse_clip_number(std::string_view name);

// Writes the samples as the next clip of the golden set and answers the path written.
tl::expected<std::filesystem::path, std::string> write_golden_clip(std::span<const float> samples);

// The transcription task's entry point: saves a clip when the golden set is configured and
// never fails; only the first failure of the process is logged.
void record_golden_clip(std::span<const float> samples);

// Lets a test see the first-failure warning again.
void reset_golden_warning_for_tests();

}  // namespace duz::audio::eval
