/*
 * Events are prepared on the caller's thread and sent by one background thread. capture samples,
 * completes and serialises an event, then queues the finished envelope; sender_loop takes one at a
 * time and posts it once, only logging a failure. mutex_ guards the queue, closed_ and sending_,
 * while changed_ signals both ways: new work to the sender, progress to close. close refuses new
 * events, waits for the queue to drain up to its timeout, then drops the rest and joins the
 * thread.
 */
#include "account/crash/client.hpp"

#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <sodium.h>

#include "transcription/http.hpp"
#include "util/log.hpp"

namespace duz::account::crash {

namespace {

constexpr std::string_view kLogTarget = "vozozivorize_dod::sentry_init";
constexpr std::chrono::seconds kSendTimeout{30};

}  // namespace

std::string new_event_id() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  // Two digits a byte, leading zero kept, make 32 characters without dashes.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string iso_timestamp(WallTime t) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // 1500 ms after the epoch splits into second 1 and a remainder of 500, giving
  // 1970-01-01T00:00:01.500Z.
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
}

std::string event_envelope(const json::Json& event, WallTime sent_at) {
  std::string payload = json::dump(event);
  json::Json header = json::Json::object();
  if (auto id = event.find("event_id"); id != event.end()) header["event_id"] = *id;
  header["sent_at"] = iso_timestamp(sent_at);
  // The length counts the payload's bytes without the newline after it, so the event is serialised
  // once and that same text is sent.
  json::Json item = {{"type", "event"}, {"length", payload.size()}};
  return json::dump(header) + "\n" + json::dump(item) + "\n" + payload + "\n";
}

CrashClient::CrashClient(ClientOptions options) : options_(std::move(options)) {}

tl::expected<std::shared_ptr<CrashClient>, std::string> CrashClient::start(ClientOptions options) {
  if (sodium_init() < 0) return tl::unexpected(std::string("the random source could not start"));
  if (!options.clock) options.clock = system_clock();
  std::shared_ptr<CrashClient> client(new CrashClient(std::move(options)));
  transcription::HttpClientOptions http;
  http.total_timeout = kSendTimeout;
  http.clock = client->options_.clock;
  auto made = transcription::HttpClient::create(http);
  if (!made) return tl::unexpected(made.error());
  client->http_ = std::move(*made);
  // The thread gets a plain pointer: a shared one would keep the client alive, and the destructor
  // that ends the thread would not run. http_ is set before the thread starts because the loop
  // uses it.
  CrashClient* raw = client.get();
  auto thread = spawn_thread({"duz-crash-send"}, [raw] { raw->sender_loop(); });
  if (!thread) return tl::unexpected(thread.error());
  client->sender_ = std::move(*thread);
  return client;
}

// With no time to wait, reports still queued are dropped; an owner who wants them sent calls close
// with a timeout first.
CrashClient::~CrashClient() { close(Duration::zero()); }

bool CrashClient::capture(json::Json event) {
  if (options_.sample_rate <= 0.0) return false;
  // At a rate of 0.25 the draw from 0 to 999999 passes below 250000. A rate of 1 or more skips the
  // draw.
  if (options_.sample_rate < 1.0 && randombytes_uniform(1'000'000) >= options_.sample_rate * 1'000'000) return false;
  WallTime now = options_.clock->wall_now();
  if (!event.contains("event_id")) event["event_id"] = new_event_id();
  if (!event.contains("timestamp")) event["timestamp"] = iso_timestamp(now);
  if (!event.contains("release")) event["release"] = options_.release;
  if (!event.contains("environment")) event["environment"] = options_.environment;
  // The hook runs after the defaults are filled in, so it sees the complete event, and what it
  // returns is what gets sent.
  if (options_.before_send) event = options_.before_send(std::move(event));
  std::string envelope = event_envelope(event, now);
  if (envelope.size() > kMaxEnvelopeBytes) {
    DUZ_WARN(kLogTarget, "crash report dropped: its envelope of {} bytes is larger than the {} one may carry",
             envelope.size(), kMaxEnvelopeBytes);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock, so nothing can enter the queue once close has begun. A result of
    // true means queued, not delivered.
    if (closed_) return false;
    queue_.push_back(std::move(envelope));
  }
  changed_.notify_all();
  return true;
}

void CrashClient::close(Duration timeout) {
  {
    std::unique_lock lock(mutex_);
    // A repeated call, such as the destructor's after an explicit close, ends here once the thread
    // is joined.
    if (closed_ && !sender_.joinable()) return;
    closed_ = true;
    changed_.notify_all();
    options_.clock->wait_until(changed_, lock, options_.clock->now() + timeout,
                               [&] { return queue_.empty() && !sending_; });
    if (!queue_.empty() || sending_) {
      DUZ_DEBUG(kLogTarget, "crash client closed with {} report(s) unsent", queue_.size() + (sending_ ? 1 : 0));
    }
    queue_.clear();
  }
  // The sender's request was given this token, so stopping it tells a running upload to give up
  // before the join below.
  abandon_.stop();
  changed_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void CrashClient::sender_loop() {
  const std::string url = options_.dsn.envelope_url();
  const std::string auth = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kClientName,
                                       options_.release, options_.dsn.public_key);
  for (;;) {
    std::string envelope;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || abandon_.is_stopped() || (closed_ && queue_.empty()); });
      // After close the loop goes on sending while envelopes remain; it ends when the queue is
      // empty or the token is stopped.
      if (abandon_.is_stopped() || queue_.empty()) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, or close could see an empty queue and take the
      // envelope in hand for finished.
      sending_ = true;
    }
    transcription::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}};
    request.body = std::move(envelope);
    // Sent without holding the lock, so capture does not wait for the network.
    auto sent = http_->send(std::move(request), &abandon_);
    if (!sent) {
      DUZ_DEBUG(kLogTarget, "crash report not sent: {}", sent.error());
    } else if (sent->status < 200 || sent->status > 299) {
      DUZ_DEBUG(kLogTarget, "crash report refused: {}", transcription::status_text(sent->status));
    }
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace duz::account::crash
