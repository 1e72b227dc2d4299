#pragma once
// A loopback HTTP server for tests: it records every request it receives (method, target,
// headers, raw body or multipart parts in the order sent, the client's port and the instant it
// arrived), answers each route with scripted replies (status, body, delay, a held request or a
// dropped connection) and counts the connections it accepted. It listens on 127.0.0.1 on a free
// port from construction until stop() or destruction.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace duz::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
  std::string name;
  std::string filename;      // empty for a text part
  std::string content_type;  // empty when the part named none
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  HeaderList headers;  // as the server library hands them over (ordered by name)
  std::string body;    // the raw body of a request that is not multipart/form-data
  std::vector<RecordedPart> parts;  // the parts of a multipart/form-data body, in the order sent
  int remote_port = 0;              // tells the client's connections apart
  Instant arrived_at{};             // steady clock, once the request head had been read

  // First header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  const RecordedPart* part(std::string_view name) const;
  std::vector<std::string> part_names() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  HeaderList headers;
  Duration delay{};           // real time to wait before answering; cut short by stop()
  bool never_answer = false;  // holds the request until stop()
  bool drop = false;          // closes the connection without sending a response
  // Above the body's size: that length is announced, the body sent and the connection closed,
  // so that the client's reading of the body fails after the status.
  std::size_t announced_length = 0;
  // A streamed body in place of `body`: the pieces are sent one by one, `pause` (real time)
  // after each; as chunked transfer encoding when `chunked`, else with their total length (or
  // `announced_length`, when larger) announced. `cut` closes the connection after the pieces,
  // without the last chunk or short of the length; `hold` keeps it open after them until stop().
  std::vector<std::string> pieces;
  Duration pause{};
  bool chunked = false;
  bool cut = false;
  bool hold = false;
  // With announced_length: after the body the connection is held open until stop(), so the
  // rest of the announced body never arrives.
  bool stall_body = false;

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply silent();
  static Reply dropped();
  static Reply cut_short(int status, std::string body, std::size_t announced_length);
  static Reply streamed(std::vector<std::string> pieces, Duration pause = {}, bool chunked = false);
  static Reply redirect(int status, std::string location);
  static Reply stalled(int status, std::string body, std::size_t announced_length);
};

struct PeerOptions {
  bool keep_alive = true;  // false: every connection carries one request
  // Serves https with a freshly made self-signed certificate that no system store trusts.
  bool tls_self_signed = false;
  // A fixed loopback port (a peer the pages reach at an origin fixed when they were built);
  // 0 takes a free one.
  int port = 0;
  // Serves https with the process's test certificate (see trusted_test_ca_file).
  bool tls_trusted = false;
};

// The host names the test certificate names besides 127.0.0.1 and localhost: the hosts the
// program is built with and the providers' hosts, which a child program reaches through
// DUZIVUROVERI_TEST_CONNECT_TO.
inline constexpr const char* kTrustedTestHosts[] = {"api.velmora.app",     "releases.velmora.app", "nightly.velmora.app",
                                                    "*.ingest.sentry.io",  "*.ingest.us.sentry.io", "api.openai.com",
                                                    "api.groq.com",        "api.together.xyz",      "models.velmora.app"};

// A PEM file of the test certificate, made once per process; point DUZIVUROVERI_TEST_CA_FILE
// at it so the program trusts the peers that serve it.
const std::string& trusted_test_ca_file();

class FakeHttpPeer {
 public:
  explicit FakeHttpPeer(PeerOptions options = {});
  ~FakeHttpPeer();
  FakeHttpPeer(const FakeHttpPeer&) = delete;
  FakeHttpPeer& operator=(const FakeHttpPeer&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https://..." with TLS)

  // Replies of a route (method and exact path): a queued reply answers one request, in order;
  // when none is queued the standing reply answers; without either the answer is 404.
  void queue(std::string method, std::string path, Reply reply);
  void set_reply(std::string method, std::string path, Reply reply);
  // A function that answers a route from the request itself; it is asked first, and its
  // none lets the queued or standing reply answer.
  using Responder = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void set_responder(std::string method, std::string path, Responder responder);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t accepted_connections() const;
  // Waits (in real time, at most `limit`) until `n` requests have arrived.
  bool wait_for_requests(std::size_t n, Duration limit = std::chrono::seconds(5)) const;
  // Waits until a request has been answered or dropped `n` times.
  bool wait_for_answers(std::size_t n, Duration limit = std::chrono::seconds(5)) const;
  void clear_requests();

  // Frees held requests, closes every connection and stops listening. Idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace duz::fakes
