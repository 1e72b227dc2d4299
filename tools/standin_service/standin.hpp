#pragma once
// The stand-in service: one loopback process that answers every peer the program talks to.
// A TLS listener (signed by the test certificate, under the program's real host names) serves
// the managed route and account record, the three providers' transcription routes, the release
// feed, the crash intake and the model repository; a plain listener at the pages' account
// origin serves the dashboard's sign-in. Uploads are decoded for real (see recognizer.hpp).
// Every request is written to the log as one JSON line, with any credential header reduced to
// a fingerprint.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "fakes/peers/account_service.hpp"
#include "fakes/peers/http_peer.hpp"
#include "standin_service/recognizer.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::tools::standin {

// A scripted failure of one route group: "managed", "provider", "me" or "any".
struct Failure {
  enum class Kind { Status, Delay, Drop, LimitReached };
  std::string route = "any";
  Kind kind = Kind::Status;
  int value = 500;   // the status, or the delay in milliseconds
  bool always = false;  // false: answers one request, then is spent
};

// "ROUTE:status=N", "ROUTE:delay=MS", "ROUTE:drop", "ROUTE:limit", each optionally ending in
// "!" for a failure that never wears off.
tl::expected<Failure, std::string> parse_failure(std::string_view text);

struct StandinOptions {
  std::string grammar_file;
  int port = 0;                 // the TLS listener; 0: any free port
  int account_port = 43128;     // the pages' account origin; 0: any free port
  std::int64_t quota_limit = 100;
  std::vector<Failure> failures;
};

// "sha256:" and the first 12 hex digits of the SHA-256 of `value`.
std::string fingerprint(std::string_view value);

// The request as one JSON line for the log (no trailing newline).
std::string log_line(const fakes::RecordedRequest& request, std::string_view listener);

class StandinService {
 public:
  // `log` receives one line per request; it must outlive the service.
  StandinService(StandinOptions options, std::ostream& log);
  ~StandinService();
  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  int port() const { return tls_.port(); }
  int account_port() { return account_.peer().port(); }
  // The DUZIVUROVERI_TEST_CONNECT_TO value that sends every built host name here.
  std::string connect_to() const;
  static const std::string& ca_file() { return fakes::trusted_test_ca_file(); }

  std::string issue_token(std::optional<std::string> tier = std::string("pro"));
  void add_failure(Failure failure);
  void stop();

  // What the TLS listener received so far, and how long each upload's decoding took, in order.
  std::vector<fakes::RecordedRequest> requests() const { return tls_.requests(); }
  std::vector<std::chrono::microseconds> decode_times();

 private:
  struct State {
    std::deque<Failure> failures;
    std::int64_t used = 0;
    std::vector<std::chrono::microseconds> decode_times;
  };

  std::optional<fakes::Reply> failure_for(std::string_view route);
  fakes::Reply transcribe_managed(const fakes::RecordedRequest& request);
  fakes::Reply transcribe_provider(const fakes::RecordedRequest& request);
  fakes::Reply managed_me(const fakes::RecordedRequest& request);
  tl::expected<std::string, std::string> timed_recognize(std::string_view wav);
  std::string quota_json_locked(const State& state) const;
  void log_loop(fakes::FakeHttpPeer& peer, std::string listener);

  StandinOptions options_;
  Recognizer recognizer_;
  std::ostream& log_;
  RecoveringMutex<State> state_;
  RecoveringMutex<int> log_lock_;
  fakes::FakeAccountService account_;
  fakes::FakeHttpPeer tls_;
  std::atomic<bool> running_{true};
  std::vector<std::thread> loggers_;
};

}  // namespace duz::tools::standin
