// Transcription wired into the core: the session's Transcriber on either route over
// src/transcription (the process-wide HTTP client, the managed service's origin of the build),
// the connection warm-up as a detached task, the clean-up filters, and the local model files
// (catalogue, models folder, download) with the bodies of "list_local_models",
// "delete_local_model" and "download_local_model".
//
// The test build (DUZ_TEST_HOOKS) reads one variable, once, when the program is wired:
//   DUZIVUROVERI_TEST_MODEL_BASE_URL  the folder address the catalogue's files are fetched from
//                                     in place of the build setting DUZ_MODEL_BASE_URL; http is
//                                     then allowed to loopback hosts (a fake model repository).
// Release builds fetch from DUZ_MODEL_BASE_URL over https only.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "context/build_settings.hpp"
#include "core/events.hpp"

#include "core/services/neighbours.hpp"
#include "settings/paths.hpp"
#include "transcription/api.hpp"
#include "transcription/filters.hpp"
#include "transcription/http.hpp"
#include "transcription/managed.hpp"
#include "transcription/models.hpp"
#include "transcription/punctuation.hpp"
#include "transcription/test_network.hpp"
#include "util/runtime.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {

namespace {

namespace services = core::services;
using core::commands::CommandContext;
using core::commands::CommandResult;

// ---- Local models ---------------------------------------------------------------------------

// The models folder: large files are data, so $XDG_DATA_HOME/<identifier>/models.
transcription::ModelsDir local_models_dir() {
  // map adds the last folder name only when the application data folder was found; otherwise its
  // error passes through unchanged. Nothing on this line creates the folder.
  return settings::app_data_folder().map([](const std::filesystem::path& folder) { return folder / "models"; });
}

// Called once per wiring, so the command bodies and the core's neighbour work through one
// downloader with the same options.
std::shared_ptr<transcription::ModelDownloader> make_model_downloader() {
  transcription::ModelDownloadOptions options;
  options.base_url = context::build::kModelBaseUrl;
#if DUZ_TEST_HOOKS
  // An unset or empty variable keeps the build's address and leaves loopback http as the options
  // had it.
  if (const char* base = std::getenv("DUZIVUROVERI_TEST_MODEL_BASE_URL"); base && *base) {
    options.base_url = base;
    options.allow_loopback_http = true;
  }
#endif
  options.prepare_handle = transcription::apply_test_network_overrides;
  return std::make_shared<transcription::ModelDownloader>(std::move(options));
}

// Shared by the "download_local_model" body and the core's neighbour, so both report progress
// through the same event. The callback holds `app` by reference and is therefore good only while
// this call runs; the downloader must not keep it afterwards.
tl::expected<json::Json, std::string> download_local_model_file(transcription::ModelDownloader& downloader,
                                                                 const framework::AppHandle& app,
                                                                 std::string_view model_id) {
  auto dir = local_models_dir();
  // Without a models folder the call ends here, before the downloader is asked for anything.
  if (!dir) return tl::unexpected(dir.error());
  // The result of emitting is dropped on purpose: a progress event that could not be sent does not
  // fail the download.
  return downloader.download(*dir, model_id, [&app](const transcription::DownloadProgress& p) {
    (void)core::events::emit_download_progress(
        app, core::events::DownloadProgress{p.model_id, p.downloaded_bytes, p.total_bytes,
                                            transcription::download_percent(p.downloaded_bytes, p.total_bytes),
                                            p.status});
  });
}

// The id is looked up before the folder, so an unknown model is reported as such even when the
// folder cannot be found either.
tl::expected<std::filesystem::path, std::string> local_model_path(std::string_view model_id) {
  auto entry = transcription::find_model(model_id);
  if (!entry) return tl::unexpected(entry.error());
  auto dir = local_models_dir();
  if (!dir) return tl::unexpected(dir.error());
  // The first star opens the expected value, the second follows the catalogue entry it holds.
  return transcription::model_file(*dir, **entry);
}

// The delete and download bodies each hold a share of the downloader, which keeps it alive as long
// as the bodies exist. The folder is worked out on every call, not once at wiring.
void wire_local_model_commands(core::commands::CommandBodies& bodies,
                               std::shared_ptr<transcription::ModelDownloader> downloader) {
  bodies.list_local_models = [](const CommandContext&) -> CommandResult {
    // The folder result goes in unopened, error included, so the callee decides what to answer
    // when there is no folder. The delete body does the same.
    return transcription::list_local_models(local_models_dir());
  };
  bodies.delete_local_model = [downloader](const CommandContext&, const std::string& model_id) -> CommandResult {
    return downloader->delete_local_model(local_models_dir(), model_id);
  };
  bodies.download_local_model = [downloader](const CommandContext& c, const std::string& model_id) -> CommandResult {
    return download_local_model_file(*downloader, c.app, model_id);
  };
}


// The service's counts are signed and the core's are unsigned. A plain cast would turn -1 into
// 18446744073709551615, so negative values are raised to 0 first: used 12, limit 10, remaining -2
// becomes 12, 10, 0.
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
    // wait holds the calling thread until the request has settled, so this must run on a worker
    // that may block.
    auto outcome = inner_->transcribe(samples).wait();
    if (!outcome) {
      // A failure that carries a quota stays a kind of its own, with its numbers, so the core can
      // tell a reached limit from other failures. Everything else is reduced to its text.
      if (const auto* quota = outcome.error().quota()) {
        return tl::unexpected(services::TranscribeError::limit_reached(core_quota(*quota)));
      }
      return tl::unexpected(services::TranscribeError::with_message(outcome.error().text()));
    }
    services::TranscriptionResult result;
    result.text = std::move(outcome->text);
    result.segments.reserve(outcome->segments.size());
    // Segments keep their order, and only these three scores cross over to the core.
    for (const auto& s : outcome->segments) {
      result.segments.push_back({s.no_speech_prob, s.avg_logprob, s.compression_ratio});
    }
    // Stays unset when the answer brought no quota, which differs from a quota of zeros.
    if (outcome->quota) result.quota = core_quota(*outcome->quota);
    return result;
  }
  bool style_prompt() const override { return inner_->style_prompt(); }

 private:
  std::shared_ptr<const transcription::Transcriber> inner_;
};

// The core's view of src/transcription. Both routes end in a CoreTranscriber, so the session
// handles them alike; the downloader is the only state, and the other methods pass their arguments
// straight on.
class ProgramTranscription final : public services::TranscriptionService {
 public:
  explicit ProgramTranscription(std::shared_ptr<transcription::ModelDownloader> downloader)
      : downloader_(std::move(downloader)) {}

  tl::expected<std::shared_ptr<services::Transcriber>, std::string> make_api_transcriber(
      std::string api_key, std::string language, std::string model, std::string endpoint) override {
    // A refusal by create comes back as its error text and no transcriber is made; the same holds
    // for the managed route below.
    auto built = transcription::ApiTranscriber::create(std::move(api_key), std::move(language), std::move(model),
                                                       std::move(endpoint));
    if (!built) return tl::unexpected(built.error());
    return std::make_shared<CoreTranscriber>(std::move(*built));
  }
  // The address is used as given, with no default put in here; managed_base_url below supplies the
  // build's own.
  tl::expected<std::shared_ptr<services::Transcriber>, std::string> make_managed_transcriber(
      std::string token, std::string base_url, std::string language) override {
    auto built =
        transcription::ManagedTranscriber::create(std::move(token), std::move(base_url), std::move(language));
    if (!built) return tl::unexpected(built.error());
    return std::make_shared<CoreTranscriber>(std::move(*built));
  }
  std::string managed_base_url() override { return std::string(transcription::managed_base_url()); }
  void prewarm_connection(std::string base_url, std::string token) override {
    // The strings are moved into the task because the parameters are gone once this method
    // returns. `mutable` lets them be moved on: captures are const without it, and std::move would
    // then copy. The task does not capture the service, so it does not depend on its lifetime, and
    // the caller gets no result.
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

  // The handle is not needed, since the folder comes from the settings paths and not from the
  // running application.
  tl::expected<std::filesystem::path, std::string> model_path(const framework::AppHandle&,
                                                              std::string_view model_id) override {
    return local_model_path(model_id);
  }
  tl::expected<std::filesystem::path, std::string> models_dir(const framework::AppHandle&) override {
    return local_models_dir();
  }
  // Takes the same path as the command body, so windows get the same progress events whichever
  // side starts the download.
  tl::expected<json::Json, std::string> download_model_file(const framework::AppHandle& app,
                                                            std::string_view model_id) override {
    return download_local_model_file(*downloader_, app, model_id);
  }

 private:
  std::shared_ptr<transcription::ModelDownloader> downloader_;
};

}  // namespace

// The order matters: the neighbour takes a copy of the pointer first, and the last use moves it.
// Moving it first would leave the neighbour with a null downloader.
void wire_transcription(core::RunOptions& options, core::commands::CommandBodies& bodies) {
  auto downloader = make_model_downloader();
  options.neighbours.transcription = std::make_shared<ProgramTranscription>(downloader);
  wire_local_model_commands(bodies, std::move(downloader));
}

}  // namespace duz::wiring
