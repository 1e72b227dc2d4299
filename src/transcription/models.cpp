#include "transcription/models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "transcription/http.hpp"
#include "util/unicode.hpp"

namespace duz::transcription {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::array<ModelCatalogEntry, 6> kCatalogue{{
    {"tiny.en", "Tiny (English)", "ggml-tiny.en.bin", 75},
    {"base.en", "Base (English)", "ggml-base.en.bin", 142},
    {"small.en", "Small (English)", "ggml-small.en.bin", 466},
    {"medium.en", "Medium (English)", "ggml-medium.en.bin", 1500},
    {"large-v3", "Large v3", "ggml-large-v3.bin", 3100},
    {"distil-large-v3", "Distil Large v3", "ggml-distil-large-v3.bin", 756},
}};

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

std::string errno_text() { return std::string(std::strerror(errno)); }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// `reference` resolved against `base` (a Location header may be relative), or none.
std::optional<std::string> resolve_url(const std::string& base, std::string_view reference) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> out;
  std::string ref(reference);
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(url);
  return out;
}

bool is_https(std::string_view url) { return starts_with_ci(url, "https://"); }

// What a download that a delete cancelled answers, and the downloads that waited behind it.
std::string cancelled_text(const ModelCatalogEntry& entry) {
  return fmt::format("Model download cancelled: {} was deleted", entry.label);
}

// One response of one address on the download's handle. The callbacks fill it; what went
// wrong is kept as the final error text, so that curl's own abort message never reaches the
// page.
struct Hop {
  CURL* easy = nullptr;
  const ModelCatalogEntry* entry = nullptr;
  const std::function<bool()>* open_file = nullptr;  // creates the temporary file, false on failure
  const std::function<bool()>* cancelled = nullptr;
  const ProgressSink* progress = nullptr;
  Clock* clock = nullptr;
  Duration stall{};
  std::uint64_t limit = 0;
  std::string url;

  long status = 0;
  bool headers_done = false;
  std::optional<std::string> location;
  std::optional<std::uint64_t> total;
  int fd = -1;  // the temporary file, once the final response's headers are in
  std::vector<char>* buffer = nullptr;  // what is received, written out 256 KiB at a time
  std::uint64_t written = 0;
  Instant last_byte{};
  std::optional<std::string> failure;

  void emit(std::string_view status_text) const {
    if (*progress) (*progress)(DownloadProgress{std::string(entry->id), written, total, std::string(status_text)});
  }
  // Marks the transfer cancelled when a delete asked for it.
  bool cancel_requested() {
    if (!(*cancelled)()) return false;
    failure = cancelled_text(*entry);
    return true;
  }
  bool too_large(std::uint64_t size) {
    if (size <= limit) return false;
    failure = fmt::format("Failed while downloading model: more than {} bytes, twice the {} MB of {}", limit,
                          entry->size_mb, entry->label);
    return true;
  }
  // Writes the buffered bytes to the file and reports them; false (with `failure` set) when the
  // write fails.
  bool write_out() {
    if (buffer->empty()) return true;
    for (std::size_t done = 0; done < buffer->size();) {
      ssize_t n = ::write(fd, buffer->data() + done, buffer->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = fmt::format("Failed to write model file: {}", n < 0 ? errno_text() : "nothing written");
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    written += buffer->size();
    buffer->clear();
    emit("downloading");
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  hop.last_byte = hop.clock->now();
  if (starts_with_ci(line, "HTTP/")) {
    // A new response begins (after an interim 1xx one, the final one follows).
    auto space = line.find(' ');
    hop.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    hop.location.reset();
    return length;
  }
  if (starts_with_ci(line, "location:")) {
    hop.location = resolve_url(hop.url, trimmed(line.substr(9)));
    return length;
  }
  if (!trimmed(line).empty()) return length;
  if (hop.status >= 100 && hop.status < 200) return length;
  // The end of the final response's headers: its status and length decide before any file
  // exists, and no byte of an unwanted body is read.
  hop.headers_done = true;
  if (hop.status < 200 || hop.status >= 300) return 0;
  if (hop.cancel_requested()) return 0;
  curl_off_t announced = -1;
  if (curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
    hop.total = static_cast<std::uint64_t>(announced);
    if (hop.too_large(*hop.total)) return 0;  // no file for a body that cannot be the model
  }
  if (!(*hop.open_file)()) {
    hop.failure = fmt::format("Failed to create model file: {}", errno_text());
    return 0;
  }
  hop.emit("downloading");
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  if (hop.fd < 0) return 0;
  hop.last_byte = hop.clock->now();
  if (hop.cancel_requested()) return 0;
  auto& buffer = *hop.buffer;
  if (hop.too_large(hop.written + buffer.size() + length)) return 0;
  for (std::size_t taken = 0; taken < length;) {
    std::size_t piece = std::min(length - taken, kDownloadBufferSize - buffer.size());
    buffer.insert(buffer.end(), data + taken, data + taken + piece);
    taken += piece;
    if (buffer.size() == kDownloadBufferSize && !hop.write_out()) return 0;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  if (hop.cancel_requested()) return 1;
  if (hop.clock->now() - hop.last_byte < hop.stall) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(hop.stall).count();
  hop.failure = hop.headers_done
                    ? fmt::format("Failed while downloading model: no data received for {} s", seconds)
                    : fmt::format("Failed to download model: no answer for {} s", seconds);
  return 1;
}

struct EasyHandle {
  CURL* easy = curl_easy_init();
  ~EasyHandle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

}  // namespace

const std::array<ModelCatalogEntry, 6>& model_catalogue() { return kCatalogue; }

tl::expected<const ModelCatalogEntry*, std::string> find_model(std::string_view id) {
  for (const auto& entry : kCatalogue) {
    if (entry.id == id) return &entry;
  }
  return tl::unexpected(fmt::format("Unknown local model '{}'", id));
}

std::string model_url(const ModelCatalogEntry& entry, std::string_view base_url) {
  return std::string(base_url) + std::string(entry.filename);
}

fs::path model_file(const fs::path& models_dir, const ModelCatalogEntry& entry) {
  return models_dir / std::string(entry.filename);
}

fs::path download_file(const fs::path& models_dir, const ModelCatalogEntry& entry) {
  return model_file(models_dir, entry).replace_extension("download");
}

Json describe_model(const fs::path& models_dir, const ModelCatalogEntry& entry) {
  fs::path path = model_file(models_dir, entry);
  bool downloaded = entry_exists(path);
  Json out = Json::object();
  out["id"] = entry.id;
  out["label"] = entry.label;
  out["filename"] = entry.filename;
  out["size_mb"] = entry.size_mb;
  out["downloaded"] = downloaded;
  out["path"] = downloaded ? Json(unicode::sanitize_utf8(path.string())) : Json(nullptr);
  return out;
}

std::optional<float> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  float percent = static_cast<float>(downloaded) / static_cast<float>(*total) * 100.0f;
  return std::min(100.0f, percent);
}

namespace {

// The temporary file of one download. Whatever is at its name goes first (a link planted there
// is removed, never followed), then the file is created exclusively and without following a
// link, so the bytes land in a file of this download's own. Unless it was renamed onto the
// model's name, it is removed when the download ends, whatever ended it.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (made_ && !renamed_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // False with errno set when the file cannot be made.
  bool create() {
    if (fd_ >= 0) return true;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    made_ = fd_ >= 0;
    return made_;
  }
  int fd() const { return fd_; }
  // Flushes the file to the disk and closes it; the system's text on failure.
  std::optional<std::string> finish() {
    if (::fsync(fd_) != 0) return errno_text();
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return errno_text();
    return std::nullopt;
  }
  // Renames the finished file onto `target`.
  std::error_code rename_to(const fs::path& target) {
    std::error_code ec;
    fs::rename(path_, target, ec);
    renamed_ = !ec;
    return ec;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool made_ = false;
  bool renamed_ = false;
};

// Fetches the entry into `file`, flushed and closed; answers the "complete" event due once the
// file has its name.
tl::expected<DownloadProgress, std::string> transfer(const ModelDownloadOptions& options, const ModelCatalogEntry& entry,
                                                     PartialFile& file, const ProgressSink& progress,
                                                     const std::function<bool()>& cancelled) {
  auto allowed = [&](const std::string& url) {
    return is_https(url) || (options.allow_loopback_http && is_https_or_loopback(url));
  };
  std::string url = model_url(entry, options.base_url);
  if (!allowed(url)) return tl::unexpected(fmt::format("Failed to download model: {} refused: not https", url));

  EasyHandle handle;
  if (handle.easy == nullptr) return tl::unexpected(std::string("Failed to download model: no transfer handle"));
  CURL* easy = handle.easy;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop checked
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBufferSize));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "DuzivurOveri/" DUZ_VERSION);
  if (options.prepare_handle) options.prepare_handle(easy);
  std::vector<char> buffer;
  buffer.reserve(kDownloadBufferSize);

  for (int redirects = 0;; ++redirects) {
    Hop hop;
    const std::function<bool()> open_file = [&] {
      if (!file.create()) return false;
      hop.fd = file.fd();
      return true;
    };
    hop.easy = easy;
    hop.entry = &entry;
    hop.open_file = &open_file;
    hop.cancelled = &cancelled;
    hop.progress = &progress;
    hop.clock = options.clock.get();
    hop.stall = options.stall_timeout;
    hop.limit = model_size_limit(entry, options.megabyte);
    hop.url = url;
    hop.buffer = &buffer;
    hop.last_byte = hop.clock->now();
    error_text[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
    CURLcode code = curl_easy_perform(easy);
    const std::string curl_text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));

    if (hop.failure) return tl::unexpected(*hop.failure);
    if (!hop.headers_done) return tl::unexpected(fmt::format("Failed to download model: {}", curl_text));
    if (hop.status >= 300 && hop.status < 400 && hop.location) {
      if (redirects == kMaxModelRedirects) {
        return tl::unexpected(fmt::format("Failed to download model: more than {} redirects", kMaxModelRedirects));
      }
      if (!allowed(*hop.location)) {
        return tl::unexpected(fmt::format("Failed to download model: redirect to {} refused: not https", *hop.location));
      }
      url = *hop.location;
      continue;
    }
    if (hop.status < 200 || hop.status >= 300) {
      return tl::unexpected(fmt::format("Model download failed ({}): {}", status_text(static_cast<std::uint16_t>(hop.status)),
                                        entry.label));
    }
    if (code != CURLE_OK) return tl::unexpected(fmt::format("Failed while downloading model: {}", curl_text));
    if (!hop.write_out()) return tl::unexpected(*hop.failure);
    if (hop.total && hop.written != *hop.total) {
      return tl::unexpected(
          fmt::format("Failed while downloading model: received {} of {} bytes", hop.written, *hop.total));
    }
    if (auto failed = file.finish()) return tl::unexpected(fmt::format("Failed to flush model file: {}", *failed));
    return DownloadProgress{std::string(entry.id), hop.written, hop.total ? hop.total : hop.written, "complete"};
  }
}

}  // namespace

ModelDownloader::ModelDownloader(ModelDownloadOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock();
}

ModelDownloader::TurnEnd::~TurnEnd() {
  {
    std::lock_guard lock(self->turns_mutex_);
    turn->busy = false;
  }
  self->turns_changed_.notify_all();
}

std::size_t ModelDownloader::waiting_downloads(std::string_view id) {
  std::lock_guard lock(turns_mutex_);
  auto found = turns_.find(id);
  return found == turns_.end() ? 0 : found->second.waiting_downloads;
}

tl::expected<Json, std::string> ModelDownloader::download(const fs::path& models_dir, std::string_view id,
                                                          const ProgressSink& progress) {
  auto found = find_model(id);
  if (!found) return tl::unexpected(found.error());
  const ModelCatalogEntry& entry = **found;
  // One download of a model at a time: a second one waits and then finds the finished file,
  // instead of writing the same temporary file at its own offsets. A delete meanwhile cancels
  // both.
  Turn* turn = nullptr;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(turns_mutex_);
    turn = &turns_[std::string(entry.id)];
    generation = turn->generation.load();
    ++turn->waiting_downloads;
    turns_changed_.wait(lock, [&] {
      return turn->generation.load() != generation || (!turn->busy && turn->waiting_deletes == 0);
    });
    --turn->waiting_downloads;
    if (turn->generation.load() != generation) return tl::unexpected(cancelled_text(entry));
    turn->busy = true;
  }
  const TurnEnd turn_end{this, turn};
  const std::function<bool()> cancelled = [turn, generation] { return turn->generation.load() != generation; };

  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return tl::unexpected(fmt::format("Failed to create model directory: {}", ec.message()));
  const fs::path target = model_file(models_dir, entry);
  if (entry_exists(target)) {
    if (progress) progress(DownloadProgress{std::string(entry.id), 1, 1, "complete"});
    return describe_model(models_dir, entry);
  }
  PartialFile file(download_file(models_dir, entry));
  auto done = transfer(options_, entry, file, progress, cancelled);
  if (!done) return tl::unexpected(done.error());
  if (cancelled()) return tl::unexpected(cancelled_text(entry));
  if (auto renamed = file.rename_to(target)) {
    return tl::unexpected(fmt::format("Failed to finalize model file: {}", renamed.message()));
  }
  if (progress) progress(*done);
  return describe_model(models_dir, entry);
}

tl::expected<Json, std::string> list_local_models(const ModelsDir& models_dir) {
  if (!models_dir) return tl::unexpected(models_dir.error());
  Json out = Json::array();
  for (const auto& entry : kCatalogue) out.push_back(describe_model(*models_dir, entry));
  return out;
}

std::uint64_t model_size_limit(const ModelCatalogEntry& entry, std::uint64_t megabyte) {
  return 2 * static_cast<std::uint64_t>(entry.size_mb) * megabyte;
}

tl::expected<Json, std::string> ModelDownloader::delete_local_model(const ModelsDir& models_dir, std::string_view id) {
  auto found = find_model(id);
  if (!found) return tl::unexpected(found.error());
  if (!models_dir) return tl::unexpected(models_dir.error());
  const ModelCatalogEntry& entry = **found;
  // Cancels the download that runs (and those that wait), then waits for it to have removed
  // its temporary file, so that nothing appears after this answers.
  Turn* turn = nullptr;
  {
    std::unique_lock lock(turns_mutex_);
    turn = &turns_[std::string(entry.id)];
    turn->generation.fetch_add(1);
    ++turn->waiting_deletes;
    turns_changed_.notify_all();
    turns_changed_.wait(lock, [&] { return !turn->busy; });
    --turn->waiting_deletes;
    turn->busy = true;
  }
  const TurnEnd turn_end{this, turn};
  tl::expected<Json, std::string> answer = Json(nullptr);
  // The temporary file of an earlier, interrupted download goes too.
  for (const fs::path& path : {model_file(*models_dir, entry), download_file(*models_dir, entry)}) {
    if (!entry_exists(path)) continue;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && answer) answer = tl::unexpected(fmt::format("Failed to delete model: {}", ec.message()));
  }
  return answer;
}

}  // namespace duz::transcription
