#pragma once
// The crash-report client: events pass the before-send filter, become envelopes and are POSTed
// to the DSN's envelope address by one sender thread. `close` stops taking events, lets the
// sender drain its queue for at most the given time, then abandons what is left (the transfer
// in flight included) and joins the thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "account/crash/dsn.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace duz::transcription {
class HttpClient;
}

namespace duz::account::crash {

inline constexpr std::string_view kClientName = "duzivuroveri.native";
// What one envelope may carry: a crash event is a few hundred kilobytes at most.
inline constexpr std::size_t kMaxEnvelopeBytes = 1024 * 1024;

struct ClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment = "production";
  double sample_rate = 1.0;
  double traces_sample_rate = 0.1;
  std::function<json::Json(json::Json)> before_send;
  std::shared_ptr<Clock> clock = system_clock();
};

// An envelope of one event: header line, item header line, the event.
std::string event_envelope(const json::Json& event, WallTime sent_at);
// 32 lower-case hexadecimal digits from the system's random source.
std::string new_event_id();
// "2026-12-21T23:58:30.123Z"
std::string iso_timestamp(WallTime t);

class CrashClient {
 public:
  static tl::expected<std::shared_ptr<CrashClient>, std::string> start(ClientOptions options);
  ~CrashClient();
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  // Fills the event's id, timestamp, release and environment when missing, runs the filter and
  // queues it; false once closed, when the sample rate drops it, or when its envelope would be
  // larger than kMaxEnvelopeBytes (a warning).
  bool capture(json::Json event);
  // See above; a second call returns at once.
  void close(Duration timeout);
  const ClientOptions& options() const { return options_; }

 private:
  explicit CrashClient(ClientOptions options);
  void sender_loop();

  ClientOptions options_;
  std::shared_ptr<transcription::HttpClient> http_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool closed_ = false;
  WorkerStopFlag abandon_;
  JoinHandle sender_;
};

}  // namespace duz::account::crash
