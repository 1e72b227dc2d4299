#pragma once
// The transcription HTTP client: one process-wide client on libcurl whose connections (TLS
// included) are pooled and reused from one utterance to the next, and the warm-up request that
// opens the connection to the managed service before the first upload.
//
// Every transfer runs on one named thread that owns a curl multi handle, so all callers share
// one connection cache whatever thread they call from. Time-outs read the client's clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace duz::transcription {

inline constexpr const char* kHttpTarget = "vozozivorize_dod::transcription::http";

inline constexpr std::chrono::seconds kTotalTimeout{60};
inline constexpr std::chrono::seconds kIdleConnectionTimeout{300};
inline constexpr std::chrono::seconds kPrewarmTimeout{5};
// The size cap of a response body unless a request sets its own.
inline constexpr std::uint64_t kDefaultMaxResponseBytes = 8ull * 1024 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body. A part with a file name is a file part.
struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a text part
  std::string content_type;  // empty: none written
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::vector<MultipartPart> parts;  // not empty: the body is multipart/form-data
  std::string body;                  // without parts: the body of a POST, sent as it is
  // Bound on the whole exchange in place of the client's total time-out.
  std::optional<Duration> timeout;
  // A longer body (announced or received) fails the transfer, and so do header lines longer
  // in all.
  std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
  // Receives the final response's body chunk by chunk as it arrives, with the total that a
  // valid Content-Length announced; the chunks then do not collect in the response's body.
  // Runs on the transfer thread: keep it short. Answering false abandons the transfer.
  std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)> on_chunk;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;        // of the final response, in the order received
  std::string content_type;  // empty when the response named none
  std::string body;          // the bytes as received
  // The failure that cut the body short after the status had arrived.
  std::optional<std::string> body_error;

  // First header of that name (ASCII case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// The error is the client's description of why no response arrived.
using HttpResult = tl::expected<HttpResponse, std::string>;

// The status as its code, a space and the registered reason phrase: "401 Unauthorized",
// "429 Too Many Requests", or "599 <unknown status code>". Never the phrase on the wire.
std::string status_text(std::uint16_t code);
std::optional<std::string_view> reason_phrase(std::uint16_t code);

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type);
// Bytes decoded by that charset into UTF-8: UTF-8 when none is named or the name is unknown;
// bytes that do not decode become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view content_type);
// The body as text, decoded as above; the empty text when reading the body failed.
std::string response_text(const HttpResponse& response);

// Whether a value may go into a header: no control character (CR and LF would end the header
// and start another one).
bool header_value_is_sendable(std::string_view value);

// Whether an address may carry a credential: https, or http to a loopback host (localhost,
// 127.0.0.0/8, ::1).
bool is_https_or_loopback(std::string_view url);

struct HttpClientOptions {
  Duration total_timeout = kTotalTimeout;
  std::chrono::seconds idle_timeout = kIdleConnectionTimeout;
  std::shared_ptr<Clock> clock = system_clock();
};

class HttpClient {
 public:
  // Starts the transfer thread. The error is the library's or the system's description.
  static tl::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options = {});
  ~HttpClient();  // abandons what is in flight and joins the transfer thread
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for its whole response (safe from any number of threads).
  // Raising `cancel` abandons the transfer: its connection is closed, not pooled, and the
  // answer is the error "request cancelled". TLS is verified against the system's CAs, no
  // redirect is followed and uploads never wait for "100 Continue".
  HttpResult send(HttpRequest request, const WorkerStopFlag* cancel = nullptr) const;

  const HttpClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using HttpClientHandle = std::shared_ptr<HttpClient>;

// The process-wide transcription client, built on the first call and kept until exit. A
// failed build answers "Failed to create the transcription HTTP client: {}" and is tried
// again on the next call (a passing shortage of threads or descriptors must not disable
// transcription until a restart). Reads after a successful build take no lock.
tl::expected<HttpClientHandle, std::string> transcription_http_client();

// The warm-up: one GET of "{base}/api/v1/me" with the token as bearer credential and a 5 s
// bound, whose outcome is only logged at debug ("prewarm: connection ready (401
// Unauthorized)" or "prewarm: skipped (...)"). Blocks until then: run it as a detached task.
// Nothing is logged when the shared client failed to build.
void prewarm_connection(std::string base_url, std::string token);
// The same through a given client, with its own bound.
void prewarm_connection_with(const HttpClient& client, std::string_view base_url, std::string_view token,
                             Duration timeout = kPrewarmTimeout);

// For tests: empties the process-wide slot, so that the next use builds again, with `builder`
// in place of the real build when one is given (a client on a fake clock, or a failure). Call
// it only while nothing uses the client.
using ClientBuilder = std::function<tl::expected<HttpClientHandle, std::string>()>;
void reset_transcription_http_client_for_tests(ClientBuilder builder = {});

}  // namespace duz::transcription
