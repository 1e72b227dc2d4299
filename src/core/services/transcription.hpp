#pragma once
// What the core calls in the transcription subsystem: building the session's Transcriber on
// either route, the connection prewarm, the clean-up filters and the local model files.
// Tests use tests/fakes/core/fake_neighbours.hpp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "framework/app.hpp"
#include "util/json.hpp"

namespace duz::core::services {

struct SegmentConfidence {
  float no_speech_prob = 0;
  float avg_logprob = 0;
  float compression_ratio = 0;
};

// The managed account's usage; written with the keys "used", "limit", "remaining", "resetsAt".
struct QuotaSnapshot {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  std::uint64_t remaining = 0;
  std::string resets_at;
};

struct TranscriptionResult {
  std::string text;
  std::vector<SegmentConfidence> segments;  // empty on the managed route
  std::optional<QuotaSnapshot> quota;
};

// A message shown to the user unchanged, or the managed service's weekly limit.
struct TranscribeError {
  enum class Kind { Message, LimitReached };
  Kind kind = Kind::Message;
  std::string message;
  std::optional<QuotaSnapshot> quota;  // LimitReached

  static TranscribeError with_message(std::string text) { return {Kind::Message, std::move(text), std::nullopt}; }
  static TranscribeError limit_reached(QuotaSnapshot quota) { return {Kind::LimitReached, {}, std::move(quota)}; }
};

// The session's speech-to-text client.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Encodes the samples (16 kHz mono) as WAV and transcribes them. Called on a runtime
  // worker; blocks for the request's duration.
  virtual tl::expected<TranscriptionResult, TranscribeError> transcribe(std::span<const float> samples) = 0;
  // Whether the requests carry a priming sentence.
  virtual bool style_prompt() const = 0;
};

class TranscriptionService {
 public:
  virtual ~TranscriptionService() = default;

  // Bring-your-own-key route; the error is the HTTP client's creation failure.
  virtual tl::expected<std::shared_ptr<Transcriber>, std::string> make_api_transcriber(std::string api_key,
                                                                                      std::string language,
                                                                                      std::string model,
                                                                                      std::string endpoint) = 0;
  // Managed route.
  virtual tl::expected<std::shared_ptr<Transcriber>, std::string> make_managed_transcriber(std::string token,
                                                                                          std::string base_url,
                                                                                          std::string language) = 0;
  // The managed service's origin, a setting of the build.
  virtual std::string managed_base_url() = 0;
  // Starts one GET of the account endpoint to open the connection early; not awaited.
  virtual void prewarm_connection(std::string base_url, std::string token) = 0;

  virtual std::string filter_hallucinations(std::string_view text) = 0;
  virtual bool is_prompt_echo(std::string_view text, std::string_view language) = 0;
  virtual std::string fix_terminal_punctuation(std::string_view text, std::optional<bool> question_hint) = 0;

  // "Unknown local model '{}'" or the data folder's failure.
  virtual tl::expected<std::filesystem::path, std::string> model_path(const framework::AppHandle& app,
                                                                     std::string_view model_id) = 0;
  virtual tl::expected<std::filesystem::path, std::string> models_dir(const framework::AppHandle& app) = 0;
  // Downloads a catalogue model (emitting "local-model:download-progress"); blocking, run on a
  // worker. The answer is the model's LocalModelInfo record as the pages receive it.
  virtual tl::expected<json::Json, std::string> download_model_file(const framework::AppHandle& app,
                                                                    std::string_view model_id) = 0;
};

}  // namespace duz::core::services
