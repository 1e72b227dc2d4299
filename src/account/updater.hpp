#pragma once
// The updater: checks of the configured channel's feed (30 s after start, then 6 h after each
// check ended; one after a channel change; one from the tray), the offer they hold in
// UpdaterState, and the installation of that offer (download with progress, verification,
// replacing the program file, restart). The release feed, the download and the program file
// are behind UpdaterBackend; linux/ has the program's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "account/host.hpp"
#include "account/updater_channel.hpp"
#include "util/recovering_mutex.hpp"
#include "util/runtime.hpp"

namespace duz::account {

inline constexpr std::string_view kUpdaterLogTarget = "vozozivorize_dod::updater";

// A release a check accepted: its version text as the feed wrote it, the artefact's address,
// its signature (Base64 of the ".minisig" file) and the configuration it was found with.
struct Release {
  std::string version;
  std::string url;
  std::string signature;
  UpdaterConfig config;
};

// Called per received chunk: its length, and the total size when the response announced it.
using ChunkCallback = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)>;

class UpdaterBackend {
 public:
  virtual ~UpdaterBackend() = default;
  // The release of the config's feed when its rule accepts it, none when nothing new; the error
  // is the check's text. Raising `cancel` abandons the check.
  virtual tl::expected<std::optional<Release>, std::string> check(const UpdaterConfig& config,
                                                                  const WorkerStopFlag& cancel) = 0;
  // The release's bytes after both signatures verified; nothing is written meanwhile.
  virtual tl::expected<std::string, std::string> download(const Release& release, const ChunkCallback& on_chunk,
                                                          const WorkerStopFlag& cancel) = 0;
  // Replaces the program file with the verified bytes, or leaves it as it was and answers why.
  virtual tl::expected<void, std::string> install(const Release& release, const std::string& bytes) = 0;
};

struct UpdaterTimings {
  Duration first_wait = std::chrono::seconds(30);
  Duration period = std::chrono::seconds(21600);
  Duration check_timeout = std::chrono::seconds(30);
  Duration download_timeout = std::chrono::seconds(900);
};

class Updater {
 public:
  Updater(std::shared_ptr<UpdaterBackend> backend, std::string stable_key, std::string running_version,
          UpdaterTimings timings = {});
  ~Updater();

  // One check (blocking); a user-initiated one reports every outcome to the pages.
  void check_for_updates(AccountHost& host, bool user_initiated);
  // Waits the first wait, then checks silently, waits the period after each check, for ever
  // (until stop()).
  void update_check_loop(AccountHost& host);
  // The configured channel changed: withdraws an offer of the old channel unless an
  // installation runs ("updater:up-to-date" when one was withdrawn). The caller then starts
  // one silent check, which finds the new channel.
  void channel_changed(AccountHost& host);
  // Body of "updater_install": answers null; the install's failures reach the pages as events.
  tl::expected<json::Json, std::string> updater_install(AccountHost& host);

  // Ends update_check_loop when its current wait ends.
  void stop();

 private:
  struct Outcome;
  Outcome check_once(AccountHost& host, settings::UpdateChannel channel);
  void install_failed(AccountHost& host, const std::string& version, const std::string& why);
  bool wait_or_stop(Clock& clock, Duration d);

  std::shared_ptr<UpdaterBackend> backend_;
  std::string stable_key_;
  std::string running_version_;
  UpdaterTimings timings_;
  RecoveringMutex<bool> stopped_{"updater stop", false};
};

// Runs `work` on the task pool and waits for it on `clock` for at most `bound`; past the bound
// the stop flag handed to `work` is raised and none is answered (the work ends on its own).
template <typename T>
std::optional<T> run_bounded(Clock& clock, Duration bound, std::function<T(const WorkerStopFlag&)> work);

}  // namespace duz::account

#include "account/updater_bounded.inl"
