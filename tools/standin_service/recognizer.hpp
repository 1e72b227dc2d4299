#pragma once
// Speech recognition for the stand-in service: Debian's pocketsphinx decodes a WAV upload
// against a JSGF grammar of the sentences the service was started with, so a test hears back
// exactly the sentence it spoke, or nothing when the audio matches none of them.
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace duz::tools::standin {

// The lower-case words (letters, digits, apostrophes) of `text`, one space apart: the form the
// recogniser answers in, and the form to compare a transcript with a spoken sentence in.
std::string spoken_words(std::string_view text);

// A JSGF grammar with one public rule that accepts each sentence whole. Sentences are reduced
// to lower-case words (letters, digits, apostrophes), the form the dictionary knows.
std::string jsgf_grammar(const std::vector<std::string>& sentences);

// The PCM samples of a RIFF/WAVE body re-wrapped in the canonical 44-byte header, or an error
// when it is not 16 kHz mono 16-bit PCM.
tl::expected<std::string, std::string> canonical_wav(std::string_view body);

class Recognizer {
 public:
  explicit Recognizer(std::string grammar_file) : grammar_file_(std::move(grammar_file)) {}
  // The recognised sentence ("" when none matched); an error when the upload is no usable WAV
  // or the decoder could not run.
  tl::expected<std::string, std::string> recognize(std::string_view wav_body) const;

 private:
  std::string grammar_file_;
};

}  // namespace duz::tools::standin
