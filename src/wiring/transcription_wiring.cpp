// Transcription wired into the core: the session's Transcriber on either route over
// src/transcription (the process-wide HTTP client, the managed service's origin of the build),
// the connection warm-up as a detached task, and the clean-up filters. The local model
// commands of this build stay "not available in this build".
#include <algorithm>
#include <cstdint>

#include "core/services/neighbours.hpp"
#include "transcription/api.hpp"
#include "transcription/filters.hpp"
#include "transcription/http.hpp"
#include "transcription/managed.hpp"
#include "transcription/punctuation.hpp"
#include "util/runtime.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {

namespace {

namespace services = core::services;

services::QuotaSnapshot core_quota(const transcription::QuotaSnapshot& q) {
  auto count = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
  return services::QuotaSnapshot{count(q.used), count(q.limit), count(q.remaining), q.resetsAt};
}

// The core's blocking form of a transcriber: one request per call, on the calling worker.
class CoreTranscriber final : public services::Transcriber {
 public:
  explicit CoreTranscriber(std::shared_ptr<const transcription::Transcriber> inner) : inner_(std::move(inner)) {}

  tl::expected<services::TranscriptionResult, services::TranscribeError> transcribe(
      std::span<const float> samples) override {
    auto outcome = inner_->transcribe(samples).wait();
    if (!outcome) {
      if (const auto* quota = outcome.error().quota()) {
        return tl::unexpected(services::TranscribeError::limit_reached(core_quota(*quota)));
      }
      return tl::unexpected(services::TranscribeError::with_message(outcome.error().text()));
    }
    services::TranscriptionResult result;
    result.text = std::move(outcome->text);
    result.segments.reserve(outcome->segments.size());
    for (const auto& s : outcome->segments) {
      result.segments.push_back({s.no_speech_prob, s.avg_logprob, s.compression_ratio});
    }
    if (outcome->quota) result.quota = core_quota(*outcome->quota);
    return result;
  }
  bool style_prompt() const override { return inner_->style_prompt(); }

 private:
  std::shared_ptr<const transcription::Transcriber> inner_;
};

class ProgramTranscription final : public services::TranscriptionService {
 public:
  ProgramTranscription() : stand_in_(services::unbuilt_neighbours().transcription) {}

  tl::expected<std::shared_ptr<services::Transcriber>, std::string> make_api_transcriber(
      std::string api_key, std::string language, std::string model, std::string endpoint) override {
    auto built = transcription::ApiTranscriber::create(std::move(api_key), std::move(language), std::move(model),
                                                       std::move(endpoint));
    if (!built) return tl::unexpected(built.error());
    return std::make_shared<CoreTranscriber>(std::move(*built));
  }
  tl::expected<std::shared_ptr<services::Transcriber>, std::string> make_managed_transcriber(
      std::string token, std::string base_url, std::string language) override {
    auto built =
        transcription::ManagedTranscriber::create(std::move(token), std::move(base_url), std::move(language));
    if (!built) return tl::unexpected(built.error());
    return std::make_shared<CoreTranscriber>(std::move(*built));
  }
  std::string managed_base_url() override { return std::string(transcription::managed_base_url()); }
  void prewarm_connection(std::string base_url, std::string token) override {
    spawn([base_url = std::move(base_url), token = std::move(token)]() mutable {
      transcription::prewarm_connection(std::move(base_url), std::move(token));
    });
  }

  std::string filter_hallucinations(std::string_view text) override {
    return transcription::filter_hallucinations(text);
  }
  bool is_prompt_echo(std::string_view text, std::string_view language) override {
    return transcription::is_prompt_echo(text, language);
  }
  std::string fix_terminal_punctuation(std::string_view text, std::optional<bool> question_hint) override {
    return transcription::fix_terminal_punctuation(text, question_hint);
  }

  // The local model files belong to later work; their stand-ins answer until then.
  tl::expected<std::filesystem::path, std::string> model_path(const framework::AppHandle& app,
                                                              std::string_view model_id) override {
    return stand_in_->model_path(app, model_id);
  }
  tl::expected<std::filesystem::path, std::string> models_dir(const framework::AppHandle& app) override {
    return stand_in_->models_dir(app);
  }
  tl::expected<json::Json, std::string> download_model_file(const framework::AppHandle& app,
                                                            std::string_view model_id) override {
    return stand_in_->download_model_file(app, model_id);
  }

 private:
  std::shared_ptr<services::TranscriptionService> stand_in_;
};

}  // namespace

void wire_transcription(core::RunOptions& options, core::commands::CommandBodies&) {
  options.neighbours.transcription = std::make_shared<ProgramTranscription>();
}

}  // namespace duz::wiring
