#pragma once
// The catalogue of downloadable local speech models and their download into the models folder.
// This build does not transcribe locally; the catalogue serves the "local_model" setting, the
// diagnostics and the three local model commands.
//
// The download runs on a libcurl handle of its own (not the transcription client's): the
// status and the announced length are known from the headers before the temporary file
// ("<name>.download") exists; the body is streamed through a 256 KiB buffer, one progress
// event per chunk written; the file is flushed to the disk (fsync) before it is renamed onto
// the model's name, so a model file is always a complete transfer. Redirects are followed
// here, at most 10, and only to https addresses; a body shorter than its Content-Length, or a
// chunked body without its last chunk, fails and renames nothing. A minute without a byte ends
// the download; there is no overall time-out. A body may be at most twice the catalogue's size
// of its model (the sizes are approximate): a longer one, announced or streamed, fails.
//
// The temporary file is always made anew: whatever is at its name (a link planted there
// included) is removed first and the file is created exclusively, without following a link,
// so no byte is written anywhere else. A download that fails for any reason removes it again,
// so a full disk gets its space back.
//
// Two downloads of one model run one after the other, and the later one finds the finished
// file. A delete of a model waits for its running download to end, cancelling it (it and the
// downloads waiting behind it answer "Model download cancelled: {label} was deleted"), and then
// removes both the model's file and the temporary file.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/clock.hpp"
#include "util/json.hpp"

namespace duz::transcription {

inline constexpr const char* kModelsTarget = "vozozivorize_dod::transcription::models";
inline constexpr std::size_t kDownloadBufferSize = 256 * 1024;
inline constexpr std::chrono::seconds kDownloadStallTimeout{60};
inline constexpr int kMaxModelRedirects = 10;
// The unit of the catalogue's sizes.
inline constexpr std::uint64_t kCatalogueMegabyte = 1024 * 1024;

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

// The most bytes a model's body may have: twice its catalogue size, in units of `megabyte`.
std::uint64_t model_size_limit(const ModelCatalogEntry& entry, std::uint64_t megabyte = kCatalogueMegabyte);

// The models folder, or its own failure when it cannot be determined (the commands' answer).
using ModelsDir = tl::expected<std::filesystem::path, std::string>;

struct ModelDownloadOptions {
  std::string base_url;             // the repository folder's address, ending in "/"
  bool allow_loopback_http = false;  // test builds: loopback peers speak http
  std::shared_ptr<Clock> clock = system_clock();
  std::chrono::seconds stall_timeout = kDownloadStallTimeout;
  // The unit the catalogue's sizes are read in (tests shrink it to keep their bodies small).
  std::uint64_t megabyte = kCatalogueMegabyte;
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

  // Body of "delete_local_model": removes the model's file and its temporary file; null when
  // neither is there.
  tl::expected<json::Json, std::string> delete_local_model(const ModelsDir& models_dir, std::string_view id);

  // How many downloads of `id` wait for the one that runs.
  std::size_t waiting_downloads(std::string_view id);

  const ModelDownloadOptions& options() const { return options_; }

 private:
  // Whose turn it is with one model's files: one download or one delete at a time. A delete
  // raises `generation`, which cancels the download that runs and those that wait.
  struct Turn {
    bool busy = false;
    std::size_t waiting_downloads = 0;
    std::size_t waiting_deletes = 0;
    std::atomic<std::uint64_t> generation{0};
  };
  // Ends a turn however the work in it ended (a throw included), waking who waits for it.
  struct TurnEnd {
    ModelDownloader* self;
    Turn* turn;
    ~TurnEnd();
  };

  ModelDownloadOptions options_;
  std::mutex turns_mutex_;
  std::condition_variable turns_changed_;
  std::map<std::string, Turn, std::less<>> turns_;  // never shrinks: six models at most
};

// Body of "list_local_models": the six models as describe_model tells them.
tl::expected<json::Json, std::string> list_local_models(const ModelsDir& models_dir);

}  // namespace duz::transcription
