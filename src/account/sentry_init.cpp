/*
 * Starts crash reporting once, and holds the client that later events go through. init reads the
 * stored consent, then checks the DSN, then starts and binds the client; whichever way it ends,
 * the crash files of earlier runs go to a background pass. The bound client is shared state behind
 * a lock: close and capture copy the pointer out first, so the client's own work runs without that
 * lock.
 */
#include "account/sentry_init.hpp"

#include <cstdlib>

#include "account/build_settings.hpp"
#include "account/crash/capture.hpp"
#include "account/telemetry.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/unicode.hpp"

namespace duz::account {

// An empty variable comes back as an empty string, not as none, which is why init tests SENTRY_DSN
// for emptiness itself.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> build_ingest_suffixes() {
  return {crash::ingest_suffix_of(build::kCrashIngestHost), crash::ingest_suffix_of(build::kCrashIngestHostUs)};
}

CrashReporting::CrashReporting(CrashReportingOptions options) : options_(std::move(options)) {
  // Calling an empty std::function throws, so the default is filled in here and init can call env
  // without a test.
  if (!options_.env) options_.env = process_env;
}

CrashReporting::~CrashReporting() { close(Duration::zero()); }

void CrashReporting::init(AccountHost& host) {
  // A second caller that arrives meanwhile waits for the first. An early return below also counts
  // as done, so this object does not pick up a later change of consent or DSN.
  std::call_once(once_, [&] {
    const StoredConsent consent = read_stored_consent(host);
    const bool on = reporting_enabled(consent, options_.env("SENTRY_ENABLED"));
    const auto dsn_text = options_.env("SENTRY_DSN");
    if (!dsn_text || dsn_text->empty() || !on) {
      send_or_drop_pending(nullptr);
      return;
    }
    auto dsn = crash::parse_dsn(*dsn_text);
    if (!dsn || !crash::is_allowed_dsn(*dsn, options_.ingest_suffixes)) {
      DUZ_WARN(kSentryLogTarget, "Sentry disabled: SENTRY_DSN is not an https DSN on an allowed host");
      send_or_drop_pending(nullptr);
      return;
    }
    crash::ClientOptions client_options;
    client_options.dsn = std::move(*dsn);
    client_options.release = options_.release;
    client_options.environment = "production";
    client_options.sample_rate = 1.0;
    client_options.traces_sample_rate = 0.1;
    client_options.before_send = scrub_crash_event;
    client_options.clock = host.clock();
    auto client = crash::CrashClient::start(std::move(client_options));
    if (!client) {
      DUZ_WARN(kSentryLogTarget, "crash reporting could not start: {}", client.error());
      send_or_drop_pending(nullptr);
      return;
    }
    *client_.lock(kSentryLogTarget, "init") = *client;
    // The pass holds its own reference, so the client outlives a detach that comes while files are
    // still being sent.
    send_or_drop_pending(*client);
    auto folder = options_.crash_folder ? tl::expected<std::filesystem::path, std::string>(*options_.crash_folder)
                                        : crash::crash_folder();
    // From here on a failure costs only the native crashes: the client stays bound and capture
    // still reaches it.
    if (!folder) {
      DUZ_WARN(kSentryLogTarget, "native crashes are not captured: {}", folder.error());
    } else if (auto installed = crash::install_crash_handlers(*folder); !installed) {
      DUZ_WARN(kSentryLogTarget, "native crashes are not captured: {}", installed.error());
    }
    // Last: once this is logged, a crash is captured.
    DUZ_INFO(kSentryLogTarget, "crash reporting initialised for the native core");
  });
}

// Off the caller's thread (setup runs on the main loop): the folder may hold anything.
void CrashReporting::send_or_drop_pending(const std::shared_ptr<crash::CrashClient>& client) {
  auto folder = options_.crash_folder ? tl::expected<std::filesystem::path, std::string>(*options_.crash_folder)
                                      : crash::crash_folder();
  if (!folder) return;
  auto pass = [folder = std::move(*folder), client] {
    // A share of 0 asks for no crash to be handed over. The callback relies on that, as it uses
    // client without a test.
    const std::size_t share = client ? crash::kMaxCrashReportsPerStart : 0;
    auto dropped = crash::take_pending_crashes(folder, share, [&](crash::CrashFile crash) {
      client->capture(crash::crash_event(crash));
    });
    if (client && !dropped.empty()) DUZ_WARN(kSentryLogTarget, "crash folder: {}", dropped);
  };
  if (options_.run_in_background) {
    options_.run_in_background(std::move(pass));
  } else {
    spawn_blocking(std::move(pass));
  }
}

bool CrashReporting::bound() const {
  return *client_.lock(kSentryLogTarget, "bound") != nullptr;
}

void CrashReporting::close(Duration timeout) {
  // The lock ends with this statement, so a close that waits for its timeout blocks neither bound
  // nor capture.
  std::shared_ptr<crash::CrashClient> client = *client_.lock(kSentryLogTarget, "close");
  crash::remove_crash_handlers();
  if (client) client->close(timeout);
}

void CrashReporting::detach() {
  // Gives up this object's reference only; a capture or background pass under way keeps the client
  // alive until it is done.
  client_.lock(kSentryLogTarget, "detach")->reset();
}

bool CrashReporting::capture(json::Json event) {
  std::shared_ptr<crash::CrashClient> client = *client_.lock(kSentryLogTarget, "capture");
  return client && client->capture(std::move(event));
}

}  // namespace duz::account
