/*
 * Runs HTTP requests on one background thread that drives a curl multi handle. HttpClient::send
 * wraps the request in a Transfer, queues it, wakes the thread and blocks until a one-shot reply
 * arrives; the loop prepares queued transfers, lets curl work, answers finished ones and ends
 * those that are cancelled or late. Only the queue is shared under a lock, while running transfers
 * belong to the thread alone. The rest supplies status texts, body decoding and address checks,
 * plus a lazily built process-wide client and a warm-up request that uses it.
 */
#include "transcription/http.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include "transcription/test_network.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"
#include "util/recovering_mutex.hpp"
#include "util/unicode.hpp"

namespace duz::transcription {

namespace {

// Works on A to Z alone, so the result does not depend on the process locale and bytes of UTF-8
// sequences pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Line ends are trimmed at the back only, which is where a raw header line from curl carries its
// CR LF.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status texts

std::optional<std::string_view> reason_phrase(std::uint16_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// A code outside the table still gives a full text: 599 becomes "599 <unknown status code>".
std::string status_text(std::uint16_t code) {
  auto phrase = reason_phrase(code);
  return fmt::format("{} {}", code, phrase ? *phrase : std::string_view("<unknown status code>"));
}

// ---------------------------------------------------------------------------------------------
// Body text

std::string charset_of(std::string_view content_type) {
  // The media type before the first semicolon is skipped. `text/plain; Charset="UTF-8"` gives
  // "utf-8"; with no charset parameter the result is empty.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_ows(param.substr(eq + 1));
      // The size test keeps a single quote character from being taken as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return ascii_lowered(value);
    }
    // `next` counts from the start of `rest`, which is at pos + 1. In "a/b;x=1;charset=l1" pos is
    // 3 and next is 3, so the search goes on at 7, the second semicolon.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

namespace {

// Labels that web content means as windows-1252 although ICU reads them as strict Latin-1 or
// ASCII: the bytes 0x80 to 0x9F then decode to the characters a server meant.
const char* converter_name(const std::string& label) {
  static const char* const kWindows1252[] = {"ascii", "us-ascii", "iso-8859-1", "iso8859-1", "latin1",
                                              "l1", "iso_8859-1", "cp1252", "windows-1252", "x-cp1252"};
  for (const char* alias : kWindows1252) {
    if (label == alias) return "windows-1252";
  }
  // The pointer belongs to the caller's string, so `label` must outlive its use.
  return label.c_str();
}

// Writes U+FFFD for every byte sequence that does not decode. ICU's own substitute callback
// writes the converter's substitution character instead, which is U+001A (a control
// character) for many legacy charsets.
void to_unicode_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  // ICU also calls this for events such as reset and close, where there is no bad input and
  // nothing may be written.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  // The incoming error is cleared before writing, since it is the reason for this call and would
  // otherwise stop the conversion.
  static const UChar kReplacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string label = charset_of(content_type);
  // UTF-8 is the default when the header names no charset, and it needs no converter.
  if (label.empty() || label == "utf-8" || label == "utf8") return unicode::sanitize_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(converter_name(label), &status);
  // An unknown charset label is no failure: the bytes are then read as UTF-8 with invalid
  // sequences repaired.
  if (U_FAILURE(status) || converter == nullptr) return unicode::sanitize_utf8(bytes);
  ucnv_setToUCallBack(converter, to_unicode_replacement, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
  // Closed before the status is looked at, so the converter is released on both paths.
  ucnv_close(converter);
  if (U_FAILURE(status)) return unicode::sanitize_utf8(bytes);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string response_text(const HttpResponse& response) {
  // A body that broke off counts as no text, so callers do not quote half a message.
  if (response.body_error) return {};
  return decode_text(response.body, response.content_type);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // With repeated headers the first one wins; names are compared without regard to case.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Address and header rules

bool header_value_is_sendable(std::string_view value) {
  // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative and
  // fail the test against 0x20. As written they pass, while CR, LF, tab and DEL are refused. A
  // line break inside a value would start a new header line.
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Decides whether an address may carry a credential: https to any host, or plain http that stays
// on this machine. What cannot be parsed is refused.
bool is_https_or_loopback(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  std::string text(url);
  bool allowed = false;
  // With no flags set, curl does not guess a missing scheme, so a bare "example.com" is refused.
  // The copy in `text` provides the terminating zero that curl needs.
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string s = ascii_lowered(scheme);
      std::string h = ascii_lowered(host);
      if (s == "https") {
        allowed = true;
      } else if (s == "http") {
        in_addr v4{};
        allowed = h == "localhost" || h == "[::1]" ||
                  (inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
      }
    }
    // Both pointers start as null, so they can be freed even when one of the two reads failed.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return allowed;
}

// ---------------------------------------------------------------------------------------------
// The client

namespace {

// The wait with no transfers in flight. It does not delay new work, because send() and stop() wake
// the poll.
constexpr int kIdlePollMs = 60'000;
// While transfers are in flight the loop looks at its clock at least this often, so that a
// time-out on a fake clock is seen soon after the clock is moved.
constexpr int kBusyPollMs = 50;
constexpr const char* kThreadName = "velmora-transcription-http";

// One request with all the memory curl uses for it. Curl keeps raw pointers to this object and its
// members, so it cannot be copied and is passed on through unique_ptr, which keeps its address the
// same from queue to map.
struct Transfer {
  HttpRequest request;
  OneShotSender<HttpResult> reply;
  std::optional<WorkerStopFlag> cancel;
  Duration bound{};
  Instant deadline{};

  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* header_list = nullptr;
  // Curl writes its detailed message here during the transfer, so the buffer has to live as long
  // as the easy handle.
  char error[CURL_ERROR_SIZE] = {};

  // Read positions in the parts' own bytes, which curl reads in place instead of copying.
  struct PartReader {
    const std::string* data = nullptr;
    std::size_t pos = 0;
  };
  std::vector<PartReader> part_readers;

  HttpResponse response;
  std::uint64_t received = 0;                 // body bytes of the final response so far
  std::uint64_t header_bytes = 0;             // header bytes of every block so far
  bool unstorable = false;                    // a callback ran out of memory (or its receiver threw)
  std::optional<std::uint64_t> announced;     // its valid Content-Length
  std::optional<std::string> refused;         // why the body was refused mid-way
  std::uint16_t block_status = 0;  // status line of the header block being read
  bool final_headers = false;      // the header block of a final (non-1xx) response has ended

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The easy handle goes first, since it still refers to the form and the header list freed
    // after it.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

// libcurl's callbacks are called from C: nothing may be thrown through them. A failure to
// store, or a receiver that throws, ends the transfer instead (a count other than the given).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    // The chunk is counted before it is stored or passed on. With a limit of 1000 and 900
    // received, 100 more bytes are accepted, while 101 are refused and none of them is delivered.
    if (t->received + n > t->request.max_response_bytes) {
      t->refused = fmt::format("the response is larger than {} bytes", t->request.max_response_bytes);
      return 0;
    }
    t->received += n;
    // With a receiver the bytes are handed over and not kept, so response.body stays empty. The
    // receiver runs on the transfer thread and holds up the other transfers while it works.
    if (t->request.on_chunk) {
      if (!t->request.on_chunk(std::string_view(data, n), t->announced)) {
        t->refused = "the transfer was stopped by its receiver";
        return 0;
      }
      return n;
    }
    t->response.body.append(data, n);
    return n;
  } catch (...) {
    t->unstorable = true;
    return 0;
  }
}

// A Content-Length that is one decimal number.
std::optional<std::uint64_t> decimal_length(std::string_view value) {
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the
  // multiplication below cannot overflow. Anything longer is treated as no announced length.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void read_header_line(Transfer* t, std::string_view raw);

// The header lines of all the response's blocks count against the same cap as its body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    // The count is not reset at a new block, so a long series of interim responses also reaches
    // the limit.
    if (t->header_bytes + n > t->request.max_response_bytes) {
      t->refused = fmt::format("the response headers are larger than {} bytes", t->request.max_response_bytes);
      return 0;
    }
    t->header_bytes += n;
    read_header_line(t, std::string_view(data, n));
    return n;
  } catch (...) {
    t->unstorable = true;
    return 0;
  }
}

void read_header_line(Transfer* t, std::string_view raw) {
  std::string_view line = trim_ows(raw);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new header block: an interim 1xx response, or the final one.
    t->block_status = 0;
    std::size_t space = line.find(' ');
    // Makes sure three characters follow the space. In "HTTP/1.1 200 OK" the space is at 8 and the
    // digits at 9 to 11 build up 2, 20, 200. A line without three digits leaves the status at 0.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + static_cast<unsigned>(c - '0');
      }
      t->block_status = static_cast<std::uint16_t>(code);
    }
    // What an earlier block brought is dropped, so the response ends up with the headers of the
    // last block only.
    t->response.headers.clear();
    t->response.content_type.clear();
    t->announced.reset();
  } else if (line.empty()) {
    // The empty line ends a block. After "100 Continue" the transfer still counts as having no
    // response; only a status of 200 or more makes later failures body errors.
    if (t->block_status >= 200) {
      t->final_headers = true;
      t->response.status = t->block_status;
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Split at the first colon, so a value may contain further colons.
    std::string name(trim_ows(line.substr(0, colon)));
    std::string value(trim_ows(line.substr(colon + 1)));
    if (iequals(name, "content-type")) t->response.content_type = value;
    // A value that is not a plain number clears the announced length, and the receiver is then
    // told that none is known.
    if (iequals(name, "content-length")) t->announced = decimal_length(value);
    t->response.headers.emplace_back(std::move(name), std::move(value));
  }
}

std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
  auto* reader = static_cast<Transfer::PartReader*>(user);
  // At the end of the part this is 0, which tells curl that the part is complete.
  std::size_t n = std::min(size * count, reader->data->size() - reader->pos);
  std::memcpy(buffer, reader->data->data() + reader->pos, n);
  reader->pos += n;
  return n;
}

int seek_part(void* user, curl_off_t offset, int origin) noexcept {
  auto* reader = static_cast<Transfer::PartReader*>(user);
  // Curl uses this to rewind when it has to send a part again, for instance after a reused
  // connection turned out to be dead. A position equal to the size is valid and means the end.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > reader->data->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  reader->pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  // The detail buffer can be empty; then curl's general text for the code stands alone.
  if (detail != nullptr && detail[0] != '\0') {
    std::string_view d = trim_ows(detail);
    text += ": ";
    text += d;
  }
  return text;
}

// Prepares the easy handle of a transfer; the error is why the request cannot be built.
tl::expected<void, std::string> prepare(Transfer& t, const HttpClientOptions& options) {
  const HttpRequest& r = t.request;
  // Checked before any handle exists, so a refused request costs nothing to undo. The message
  // gives the header's name but not its value, which may be a credential. A colon in the name
  // would move the point where the receiver splits the line.
  for (const auto& [name, value] : r.headers) {
    if (!header_value_is_sendable(name) || !header_value_is_sendable(value) || name.find(':') != std::string::npos) {
      return tl::unexpected(fmt::format("the header {} holds a character that cannot be sent", name));
    }
  }
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return tl::unexpected(std::string("the transfer could not be set up"));
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  // Keeps curl from using signals for its time-outs, which is not reliable in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // A redirect comes back as the answer itself, so the request's headers, with any credential in
  // them, are not sent on to another address.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Curl takes this age in seconds, so idle_timeout has to count seconds.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  // Lets curl give up as soon as an announced length is too large. A body without an announced
  // length is caught by the count in on_body.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_response_bytes));
  apply_test_network_overrides(e);

  for (const auto& [name, value] : r.headers) {
    // Curl copies the line into the list, so the temporary string may go away at once.
    t.header_list = curl_slist_append(t.header_list, fmt::format("{}: {}", name, value).c_str());
  }
  // An upload goes out at once instead of waiting for the server's "100 Continue".
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  if (!r.parts.empty()) {
    t.mime = curl_mime_init(e);
    t.part_readers.resize(r.parts.size());  // never resized again: curl keeps pointers into it
    for (std::size_t i = 0; i < r.parts.size(); ++i) {
      const MultipartPart& part = r.parts[i];
      t.part_readers[i].data = &part.data;
      curl_mimepart* p = curl_mime_addpart(t.mime);
      curl_mime_name(p, part.name.c_str());
      // The size is given up front so that curl can announce the length of the whole form. The
      // part's bytes stay in the transfer's request, which must not change until the transfer
      // ends.
      curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), read_part, seek_part, nullptr, &t.part_readers[i]);
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    // A form is sent as POST by default; this replaces just the method word and keeps the form as
    // the body.
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "POST") {
    // curl reads the body in place: it lives in the transfer's request until the end.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    // The size set before this keeps curl from measuring the body as a C string, which would cut
    // it at the first zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // A custom method changes just the word sent. Without this option curl would wait for a body
    // that a HEAD answer does not have.
    if (r.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  }
  return {};
}

// Curl's global set-up runs once per process. Its result is kept, so after a failure each later
// create() reports the same error.
std::once_flag g_curl_init;
CURLcode g_curl_init_code = CURLE_OK;

}  // namespace

// The shared part of the client. Callers touch the queue and the options; the multi handle is
// driven by the thread, and other threads use it just for curl_multi_wakeup, which curl allows
// from any thread.
struct HttpClient::Impl {
  struct Queue {
    std::deque<std::unique_ptr<Transfer>> incoming;
    bool stopping = false;
  };

  HttpClientOptions options;
  CURLM* multi = nullptr;
  RecoveringMutex<Queue> queue{"transcription http queue"};
  JoinHandle thread;
  // Owned by the transfer thread only.
  std::map<CURL*, std::unique_ptr<Transfer>> active;

  ~Impl() {
    // The thread has to be joined before the multi handle is freed, because it uses the handle
    // until it leaves the loop.
    stop();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void stop() {
    {
      // The flag is set under the lock and the wake-up follows. If the thread is not polling at
      // that moment, curl remembers the wake-up and the next poll returns at once.
      auto q = queue.lock(kHttpTarget, "stop");
      q->stopping = true;
    }
    if (multi != nullptr) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
  }

  // The result of sending is ignored, as a caller who has gone away needs no answer.
  static void reply(Transfer& t, HttpResult result) { (void)t.reply.send(std::move(result)); }

  // Answers with what arrived so far: the response when its headers are complete, else `why`.
  void abandon(std::unique_ptr<Transfer> t, const std::string& why) {
    // A handle has to leave the multi handle before it is cleaned up, which happens when `t` goes
    // out of scope here.
    curl_multi_remove_handle(multi, t->easy);
    if (t->final_headers) {
      t->response.body_error = why;
      reply(*t, std::move(t->response));
    } else {
      reply(*t, tl::unexpected(why));
    }
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    // Ownership leaves the map before the entry is erased; otherwise the erase would destroy the
    // transfer before its reply is sent.
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    if (code == CURLE_OK) {
      // A success without a final header block seen by on_header takes the status that curl itself
      // recorded.
      if (!t->final_headers) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        t->response.status = static_cast<std::uint16_t>(status);
      }
      // Once the final headers are in, the caller gets a response even if the body failed, so the
      // status is not lost. A failure before that point is an error with no response.
      reply(*t, std::move(t->response));
    } else if (t->final_headers) {
      t->response.body_error = failure_text(*t, code);
      reply(*t, std::move(t->response));
    } else {
      reply(*t, tl::unexpected(failure_text(*t, code)));
    }
  }

  static std::string failure_text(const Transfer& t, CURLcode code) {
    // The callbacks' own reasons come first. Curl knows merely that a callback took fewer bytes
    // than it was given and would report a general write error.
    if (t.unstorable) return "the response could not be stored";
    if (t.refused) return *t.refused;
    if (code == CURLE_FILESIZE_EXCEEDED) {
      return fmt::format("the response is larger than {} bytes", t.request.max_response_bytes);
    }
    return describe(code, t.error);
  }

  void start_incoming(std::deque<std::unique_ptr<Transfer>> incoming) {
    for (auto& t : incoming) {
      // A request that cannot be built is answered here and does not stop the others. The transfer
      // is freed together with `incoming`.
      if (auto ready = prepare(*t, options); !ready) {
        reply(*t, tl::unexpected(ready.error()));
        continue;
      }
      if (CURLMcode added = curl_multi_add_handle(multi, t->easy); added != CURLM_OK) {
        reply(*t, tl::unexpected(std::string(curl_multi_strerror(added))));
        continue;
      }
      // The handle is read before `t` gives up the transfer; it is the key by which finish() finds
      // the entry again.
      CURL* key = t->easy;
      active.emplace(key, std::move(t));
    }
  }

  // Ends the transfers whose caller gave up or whose bound has passed on the client's clock.
  void expire(Instant now) {
    for (auto it = active.begin(); it != active.end();) {
      Transfer& t = *it->second;
      std::optional<std::string> why;
      // Cancelling is looked at before the deadline, so a request that is both cancelled and late
      // is reported as cancelled.
      if ((t.cancel && t.cancel->is_stopped()) || t.reply.is_closed()) {
        why = "request cancelled";
      } else if (now >= t.deadline) {
        why = fmt::format("Timeout was reached: operation timed out after {} ms", whole_millis(t.bound));
      }
      if (!why) {
        ++it;
        continue;
      }
      // The transfer is taken out first, then the entry is erased and the iterator moves to the
      // next one, so the map can be shortened during the walk.
      std::unique_ptr<Transfer> owned = std::move(it->second);
      it = active.erase(it);
      abandon(std::move(owned), *why);
    }
  }

  int poll_wait(Instant now) const {
    if (active.empty()) return kIdlePollMs;
    long wait = kBusyPollMs;
    long curl_wait = -1;
    // A negative value means that curl has no timer running, so it must not lower the wait.
    if (curl_multi_timeout(multi, &curl_wait) == CURLM_OK && curl_wait >= 0) wait = std::min(wait, curl_wait);
    for (const auto& [easy, t] : active) {
      // With 30 ms left to a deadline and a curl timer of 200 ms, the wait is 30. A deadline
      // already passed gives a negative number, which the last line raises to 0.
      auto left = static_cast<long>(whole_millis(t->deadline - now));
      wait = std::min(wait, left);
    }
    return static_cast<int>(std::max(wait, 0L));
  }

  // One round takes the new requests, starts them, lets curl work, answers what is finished, ends
  // what is late and then sleeps until there is activity or a time limit.
  void loop() {
    DUZ_DEBUG(kHttpTarget, "{} started", kThreadName);
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      bool stopping = false;
      {
        auto q = queue.lock(kHttpTarget, "take requests");
        // Swapping keeps the lock short: requests are prepared and answered after it is released,
        // so callers of send() do not wait for that.
        incoming.swap(q->incoming);
        stopping = q->stopping;
      }
      if (stopping) {
        // send() checks `stopping` under the same lock, so nothing can join the queue after this
        // last swap. Each waiting caller gets an answer before the thread ends.
        for (auto& t : incoming) reply(*t, tl::unexpected(std::string("the HTTP client has stopped")));
        while (!active.empty()) {
          std::unique_ptr<Transfer> t = std::move(active.begin()->second);
          active.erase(active.begin());
          abandon(std::move(t), "the HTTP client has stopped");
        }
        break;
      }
      start_incoming(std::move(incoming));
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // The message belongs to curl and is no longer valid once its handle is removed. finish()
        // therefore receives the two values and not the message.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      Instant now = options.clock->now();
      // Runs after the finished transfers were answered, so one that completed in this round keeps
      // its result even if its deadline has just passed.
      expire(now);
      // The wait is measured from the same `now` that expire() used. A wake-up from send() or
      // stop() ends it early.
      curl_multi_poll(multi, nullptr, 0, poll_wait(now), nullptr);
    }
    DUZ_DEBUG(kHttpTarget, "{} stopped", kThreadName);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

tl::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  std::call_once(g_curl_init, [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_code != CURLE_OK) return tl::unexpected(std::string(curl_easy_strerror(g_curl_init_code)));
  if (!options.clock) options.clock = system_clock();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return tl::unexpected(std::string("the connection pool could not be set up"));
  // The thread keeps a plain pointer. The Impl stays at the same heap address when its unique_ptr
  // moves into the client, and its destructor joins the thread before the members go.
  Impl* raw = impl.get();
  auto thread = spawn_thread({kThreadName, 0}, [raw] { raw->loop(); });
  // On this path `impl` is destroyed with no thread to join, and the multi handle is still freed.
  if (!thread) return tl::unexpected(fmt::format("the transfer thread could not start: {}", thread.error()));
  impl->thread = std::move(*thread);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

// Blocks the calling thread until the transfer is answered. It must not be called from an on_chunk
// receiver: that runs on the transfer thread, which would then wait for itself.
HttpResult HttpClient::send(HttpRequest request, const WorkerStopFlag* cancel) const {
  if (cancel != nullptr && cancel->is_stopped()) return tl::unexpected(std::string("request cancelled"));
  auto [tx, rx] = oneshot<HttpResult>();
  auto t = std::make_unique<Transfer>();
  t->bound = request.timeout.value_or(impl_->options.total_timeout);
  // The time starts here and not when the transfer begins, so time spent in the queue counts
  // against the bound. The timeout is read above, before the request is moved away.
  t->deadline = impl_->options.clock->now() + t->bound;
  t->request = std::move(request);
  t->reply = std::move(tx);
  // The flag is copied into the transfer, where expire() looks at it in each round of the loop.
  if (cancel != nullptr) t->cancel = *cancel;
  {
    auto q = impl_->queue.lock(kHttpTarget, "send");
    if (q->stopping) return tl::unexpected(std::string("the HTTP client has stopped"));
    q->incoming.push_back(std::move(t));
  }
  // Without this an idle thread would find the request only when its long poll ends.
  curl_multi_wakeup(impl_->multi);
  auto result = rx.recv();
  // No reply came through the channel, which is reported in the same words as a stopped client.
  if (!result) return tl::unexpected(std::string("the HTTP client has stopped"));
  return std::move(*result);
}

// ---------------------------------------------------------------------------------------------
// The process-wide client

namespace {

using ClientOutcome = tl::expected<HttpClientHandle, std::string>;

// `built` lets callers find the finished client without the lock. It points into `state.outcome`,
// so the two are changed together under the lock.
struct SharedClientSlot {
  std::atomic<const ClientOutcome*> built{nullptr};
  struct State {
    ClientBuilder builder;
    std::unique_ptr<ClientOutcome> outcome;
  };
  RecoveringMutex<State> state{"transcription_http_client"};
};

// Never destroyed: the client lives until the process exits.
SharedClientSlot& shared_slot() {
  static auto* slot = new SharedClientSlot();
  return *slot;
}

ClientOutcome build_shared_client(const ClientBuilder& builder) {
  // An empty builder stands for the normal client with default options.
  ClientOutcome outcome = builder ? builder() : HttpClient::create();
  if (!outcome) {
    return tl::unexpected(fmt::format("Failed to create the transcription HTTP client: {}", outcome.error()));
  }
  return outcome;
}

}  // namespace

tl::expected<HttpClientHandle, std::string> transcription_http_client() {
  SharedClientSlot& slot = shared_slot();
  // The quick path for calls after the first successful build: one atomic read and a copy of the
  // shared handle.
  if (const ClientOutcome* ready = slot.built.load(std::memory_order_acquire)) return *ready;
  auto state = slot.state.lock(kHttpTarget, "build");
  // Looked at again under the lock, since another thread may have built the client while this one
  // was waiting. Without it a second client would replace the first.
  if (const ClientOutcome* ready = slot.built.load(std::memory_order_acquire)) return *ready;
  ClientOutcome outcome = build_shared_client(state->builder);
  if (!outcome) return outcome;  // not kept: the next call builds again
  state->outcome = std::make_unique<ClientOutcome>(std::move(outcome));
  // Stored last and with release order, so a thread that reads the pointer with acquire order also
  // sees the complete outcome behind it.
  slot.built.store(state->outcome.get(), std::memory_order_release);
  return *state->outcome;
}

void reset_transcription_http_client_for_tests(ClientBuilder builder) {
  SharedClientSlot& slot = shared_slot();
  // Declared outside the locked block so that the old client is destroyed after the lock is
  // released. Its destructor may have to join the transfer thread, which can take a while.
  std::unique_ptr<ClientOutcome> old;
  {
    auto state = slot.state.lock(kHttpTarget, "reset");
    // The pointer is cleared before the outcome is moved out, so that new callers go to the lock
    // and build again with the new builder.
    slot.built.store(nullptr, std::memory_order_release);
    old = std::move(state->outcome);
    state->builder = std::move(builder);
  }
}

// ---------------------------------------------------------------------------------------------
// Warm-up

void prewarm_connection_with(const HttpClient& client, std::string_view base_url, std::string_view token,
                             Duration timeout) {
  // Tested before the token is put into a header, so it does not leave the machine over plain
  // http.
  if (!is_https_or_loopback(base_url)) {
    DUZ_DEBUG(kHttpTarget, "prewarm: skipped ({})", "the managed service address must use https");
    return;
  }
  HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/api/v1/me", base_url);
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  request.timeout = timeout;
  auto result = client.send(std::move(request));
  // An answer with any status counts, even 401: the aim is an open connection in the client's
  // pool, and that exists once a response has arrived.
  if (result) {
    DUZ_DEBUG(kHttpTarget, "prewarm: connection ready ({})", status_text(result->status));
  } else {
    DUZ_DEBUG(kHttpTarget, "prewarm: skipped ({})", result.error());
  }
}

void prewarm_connection(std::string base_url, std::string token) {
  auto client = transcription_http_client();
  // Warm-up is optional, so a client that cannot be built is passed over here; a later
  // transcription tries again and reports the error.
  if (!client) return;
  prewarm_connection_with(**client, base_url, token);
}

}  // namespace duz::transcription
