#pragma once
// Crash-reporting start-up: consent decided (telemetry), SENTRY_DSN validated, the crash
// client started and bound for the process, crash files of earlier runs sent (or, without a
// client, deleted unsent) by a pass in the background, and the crash handlers installed.
// Withdrawal closes the client, removes the handlers and unbinds the client for the rest of
// the process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/crash/client.hpp"
#include "account/host.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::account {

inline constexpr std::string_view kSentryLogTarget = "vozozivorize_dod::sentry_init";

struct CrashReportingOptions {
  // Reads an environment variable; none when unset or not valid UTF-8.
  std::function<std::optional<std::string>(const char*)> env;
  std::vector<std::string> ingest_suffixes;
  std::string release = DUZ_VERSION;
  // Where crash files go; none: crash::crash_folder().
  std::optional<std::filesystem::path> crash_folder;
  // Runs the pass over the crash files of earlier runs; none: the blocking pool.
  std::function<void(std::function<void()>)> run_in_background;
};

// The process environment, with values that are not valid UTF-8 read as unset.
std::optional<std::string> process_env(const char* name);
// The two suffixes of the build's crash ingest hosts.
std::vector<std::string> build_ingest_suffixes();

class CrashReporting {
 public:
  explicit CrashReporting(CrashReportingOptions options);
  ~CrashReporting();

  // Once per object; later calls do nothing.
  void init(AccountHost& host);
  bool bound() const;
  // Closes the bound client (sending what is queued for at most `timeout`) and removes the
  // crash handlers; the client stays bound until detach.
  void close(Duration timeout);
  void detach();
  // Hands one event to the bound client; false without one.
  bool capture(json::Json event);

 private:
  void send_or_drop_pending(const std::shared_ptr<crash::CrashClient>& client);
  CrashReportingOptions options_;
  std::once_flag once_;
  mutable RecoveringMutex<std::shared_ptr<crash::CrashClient>> client_{"crash reporting client"};
};

}  // namespace duz::account
