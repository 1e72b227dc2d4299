#pragma once
// Priming passages sent as the "prompt" of a provider request, one per dictation language.
// The same passage is used afterwards to recognise a transcript that merely echoes it.
#include <optional>
#include <string_view>

namespace duz::transcription {

// The passage for a language code ("pt", "pt-br", "en", "es", "fr", "de", "it"), matched after
// trimming Unicode white space and lower-casing ASCII letters; none for any other code,
// the empty (automatic) one included. The view points at static text.
std::optional<std::string_view> style_prompt_for_language(std::string_view code);

}  // namespace duz::transcription
