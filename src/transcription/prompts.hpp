#pragma once
// Stand-in for the style prompts (replaced by the real module at merge).
#include <optional>
#include <string_view>

namespace duz::transcription {

// The priming passage of a language code, or none.
std::optional<std::string_view> style_prompt_for_language(std::string_view code);

}  // namespace duz::transcription
