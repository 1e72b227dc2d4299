#pragma once
// The bring-your-own-key route: one utterance sent with the user's own key to a provider's
// OpenAI-form transcription endpoint, asking for the verbose answer with per-segment
// confidence. Its failure texts are English and never carry a credential: the key itself and
// anything that looks like one are replaced by "[REDACTED]".
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "transcription/http.hpp"
#include "transcription/transcriber.hpp"

namespace duz::transcription {

inline constexpr const char* kApiTarget = "vozozivorize_dod::transcription::api";

inline constexpr std::string_view kApiKeyMissing =
    "API key not configured. Add it in Settings, or set it in your environment or .env.";

// The body of a successful answer.
struct WhisperResponse {
  std::string text;
  std::vector<SegmentConfidence> segments;
};

// Error: the reader's description ("invalid type: null, expected a sequence", ...).
tl::expected<WhisperResponse, std::string> parse_whisper_response(std::string_view body);

// What a failed answer says: the string at error.message of a JSON object, else the whole body.
std::string provider_error_detail(std::string_view body);

// Every occurrence of `key` (left to right, not overlapping) replaced by "[REDACTED]": verbatim
// and in the other forms a peer echoes it in (hide_secret).
std::string hide_key(std::string_view text, std::string_view key);
// hide_key, then the text through redact_secrets.
std::string scrub_secrets(std::string_view text, std::string_view key);

class ApiTranscriber final : public Transcriber {
 public:
  // Through the process-wide client; the error is its stored creation text. Any texts are
  // accepted: an empty key is refused by transcribe().
  static tl::expected<std::shared_ptr<ApiTranscriber>, std::string> create(std::string api_key, std::string language,
                                                                           std::string model, std::string endpoint);
  static tl::expected<std::shared_ptr<ApiTranscriber>, std::string> create(std::string api_key, std::string language,
                                                                           std::string model, std::string endpoint,
                                                                           HttpClientHandle client);

  TranscribeOperation transcribe(std::span<const float> samples) const override;
  // True when the language has a style prompt.
  bool style_prompt() const override;

  const std::string& api_key() const { return api_key_; }
  const std::string& language() const { return language_; }
  const std::string& model() const { return model_; }
  const std::string& endpoint() const { return endpoint_; }
  const HttpClient& client() const { return *client_; }

 private:
  ApiTranscriber(std::string api_key, std::string language, std::string model, std::string endpoint,
                 HttpClientHandle client);
  std::string api_key_;
  std::string language_;
  std::string model_;
  std::string endpoint_;
  HttpClientHandle client_;
};

// The body of ApiTranscriber::transcribe.
TranscribeOutcome api_transcribe(const ApiTranscriber& transcriber, std::span<const float> samples,
                                 const WorkerStopFlag& cancelled);

}  // namespace duz::transcription
