#pragma once
// The catalogue of downloadable local speech models and their download into the models folder.
// This build does not transcribe locally; the catalogue serves the "local_model" setting, the
// diagnostics and the three local model commands.
//
// The download runs on a libcurl handle of its own (not the transcription client's): the
// status and the announced length are known from the headers before the temporary file
// ("<name>.download") exists; the body is streamed through a 256 KiB buffer, one progress
// event per chunk written; the file is flushed to the disk (fflush, then fsync) before it is
// renamed onto the model's name, so a model file is always a complete transfer. Redirects are
// followed here, at most 10, and only to https addresses; a body shorter than its
// Content-Length, or a chunked body without its last chunk, fails and renames nothing. A
// minute without a byte ends the download; there is no overall time-out. Two downloads of one
// model run one after the other, and the later one finds the finished file.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::transcription {

inline constexpr const char* kModelsTarget = "vozozivorize_dod::transcription::models";
inline constexpr std::size_t kDownloadBufferSize = 256 * 1024;
inline constexpr std::chrono::seconds kDownloadStallTimeout{60};
inline constexpr int kMaxModelRedirects = 10;

struct ModelCatalogEntry {
  std::string_view id;
  std::string_view label;
  std::string_view filename;
  std::uint32_t size_mb;
};

// The six models, in catalogue order.
const std::array<ModelCatalogEntry, 6>& model_catalogue();

// The entry of exactly `id` (case-sensitive), or "Unknown local model '{}'".
tl::expected<const ModelCatalogEntry*, std::string> find_model(std::string_view id);

// The download address: the repository folder's address followed by the file name.
std::string model_url(const ModelCatalogEntry& entry, std::string_view base_url);

// The model's file in `models_dir`, and the temporary file a download writes first (the
// extension replaced by "download").
std::filesystem::path model_file(const std::filesystem::path& models_dir, const ModelCatalogEntry& entry);
std::filesystem::path download_file(const std::filesystem::path& models_dir, const ModelCatalogEntry& entry);

// A model as the commands answer it: {"id","label","filename","size_mb","downloaded","path"};
// "downloaded" when any file-system entry is at the model's path, "path" then its text
// (invalid UTF-8 replaced), else null.
json::Json describe_model(const std::filesystem::path& models_dir, const ModelCatalogEntry& entry);

// What one "local-model:download-progress" event reports.
struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::string status;  // "downloading" or "complete"
};
// The event's "percent": min(100, downloaded ÷ total × 100) in 32-bit floats; none without a
// total or with a total of 0.
std::optional<float> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

using ProgressSink = std::function<void(const DownloadProgress&)>;

struct ModelDownloadOptions {
  std::string base_url;             // the repository folder's address, ending in "/"
  bool allow_loopback_http = false;  // test builds: loopback peers speak http
  std::shared_ptr<Clock> clock = system_clock();
  std::chrono::seconds stall_timeout = kDownloadStallTimeout;
  // Called once per transfer handle before it is used (the test build's loopback routing).
  std::function<void(void* curl_easy_handle)> prepare_handle;
};

class ModelDownloader {
 public:
  explicit ModelDownloader(ModelDownloadOptions options);

  // Downloads `id` into `models_dir` (created when missing) and answers its description, or
  // the failure's text. Blocking: run it on the blocking pool.
  tl::expected<json::Json, std::string> download(const std::filesystem::path& models_dir, std::string_view id,
                                                 const ProgressSink& progress);

  const ModelDownloadOptions& options() const { return options_; }

 private:
  std::shared_ptr<RecoveringMutex<std::monostate>> lock_for(const std::string& id);
  // Fetches the entry into `temporary`, flushed and closed; answers the "complete" event due
  // once the file has its name.
  tl::expected<DownloadProgress, std::string> transfer(const ModelCatalogEntry& entry,
                                                       const std::filesystem::path& temporary,
                                                       const ProgressSink& progress);

  ModelDownloadOptions options_;
  RecoveringMutex<std::map<std::string, std::shared_ptr<RecoveringMutex<std::monostate>>>> per_model_{"model downloads"};
};

// The local model commands' bodies over a models folder (the folder's own failure, when it
// cannot be determined, is their answer).
using ModelsDir = tl::expected<std::filesystem::path, std::string>;
tl::expected<json::Json, std::string> list_local_models(const ModelsDir& models_dir);
// Removes the model's file only (an interrupted download's file stays); null when none is there.
tl::expected<json::Json, std::string> delete_local_model(const ModelsDir& models_dir, std::string_view id);

}  // namespace duz::transcription
