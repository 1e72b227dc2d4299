/*
 * Answers the program's requests from two in-process peers: `tls_` for the API, feed, crash and
 * model paths, and `account_` for sign-in. The constructor registers fixed replies and handlers,
 * then starts one logging thread per peer. The transcription handlers first ask failure_for() for
 * a scripted failure, then check the bearer token, decode the upload through timed_recognize() and
 * build the reply. `state_` guards the failure queue, the used quota and the decode times, while
 * `log_lock_` keeps the two logging threads from mixing their lines. stop() ends the peers and
 * joins those threads.
 */
#include "standin_service/standin.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/peers/managed_service.hpp"
#include "fakes/peers/providers.hpp"
#include "fakes/peers/release_feed.hpp"
#include "transcription/models.hpp"

namespace duz::tools::standin {

namespace {

using nlohmann::json;
using fakes::Reply;
using fakes::RecordedRequest;

constexpr std::string_view kLogTarget = "duz::tools::standin";

// The built host names the TLS listener answers for; the providers' hosts besides the ones
// the program is built with.
constexpr const char* kServedHosts[] = {"api.velmora.app",  "releases.velmora.app", "nightly.velmora.app",
                                        "api.openai.com",   "api.groq.com",         "api.together.xyz",
                                        "o1.ingest.sentry.io", "o1.ingest.us.sentry.io", "models.velmora.app"};

// Takes the name by value to lower-case it, since HTTP header names are case-insensitive and
// "AUTHORIZATION" must be caught too.
bool is_credential_header(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "authorization" || name == "proxy-authorization" || name == "cookie" || name == "x-api-key";
}

std::optional<std::string> bearer(const RecordedRequest& request) {
  auto header = request.header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The size test also refuses a header with nothing after the prefix, so a returned token is
  // never empty. The prefix itself is matched with exact case.
  if (!header || header->size() <= kPrefix.size() || header->compare(0, kPrefix.size(), kPrefix) != 0) {
    return std::nullopt;
  }
  return header->substr(kPrefix.size());
}

Reply error_json(int status, std::string_view message) {
  return Reply::json(status, json{{"error", {{"message", std::string(message)}}}}.dump());
}

}  // namespace

// Peels the text from both ends: first a trailing "!", then the route up to the first colon, and
// the rest is the kind. "managed:status=503!" sets always, leaves "managed:status=503", and gives
// route "managed", kind Status and value 503.
tl::expected<Failure, std::string> parse_failure(std::string_view text) {
  Failure failure;
  if (!text.empty() && text.back() == '!') {
    failure.always = true;
    text.remove_suffix(1);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return tl::unexpected(fmt::format("failure without a route: {}", text));
  failure.route = std::string(text.substr(0, colon));
  if (failure.route != "managed" && failure.route != "provider" && failure.route != "me" && failure.route != "any") {
    return tl::unexpected(fmt::format("unknown route: {}", failure.route));
  }
  std::string_view spec = text.substr(colon + 1);
  // Yields a number only when the prefix matches and digits fill the whole rest. "status=50x",
  // "status=" and a value too big for int give nullopt and end up as an unknown failure.
  auto number = [&](std::string_view prefix) -> std::optional<int> {
    if (spec.substr(0, prefix.size()) != prefix) return std::nullopt;
    int value = 0;
    auto digits = spec.substr(prefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  if (auto status = number("status=")) {
    failure.kind = Failure::Kind::Status;
    failure.value = *status;
  } else if (auto delay = number("delay=")) {
    failure.kind = Failure::Kind::Delay;
    failure.value = *delay;
  } else if (spec == "drop") {
    // Drop and limit take no number; `value` keeps its default and failure_for() does not read it
    // for them.
    failure.kind = Failure::Kind::Drop;
  } else if (spec == "limit") {
    failure.kind = Failure::Kind::LimitReached;
  } else {
    return tl::unexpected(fmt::format("unknown failure: {}", spec));
  }
  return failure;
}

// Equal values give equal fingerprints, so log lines that carry the same credential can still be
// matched up. Six digest bytes at two hex digits each make the 12 digits.
std::string fingerprint(std::string_view value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(value.data(), value.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned int i = 0; i < 6 && i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string log_line(const RecordedRequest& request, std::string_view listener) {
  json headers = json::object();
  for (const auto& [name, value] : request.headers) {
    // Header values are logged as they came unless the name is a credential header. The object is
    // keyed by name, so a name met twice keeps its last value.
    headers[name] = is_credential_header(name) ? fingerprint(value) : value;
  }
  json parts = json::array();
  for (const auto& part : request.parts) {
    json entry = {{"name", part.name}, {"bytes", part.data.size()}};
    // A filename marks a part as a file: its size, name and type are logged but not its content,
    // which keeps audio out of the log. Other parts are logged with their full value.
    if (!part.filename.empty()) {
      entry["filename"] = part.filename;
      entry["content_type"] = part.content_type;
    } else {
      entry["value"] = part.data;
    }
    parts.push_back(std::move(entry));
  }
  json line = {{"listener", std::string(listener)},
               {"method", request.method},
               {"host", request.header("Host").value_or("")},
               {"path", request.path},
               {"headers", std::move(headers)},
               {"parts", std::move(parts)},
               {"body_bytes", request.body.size()}};
  return line.dump();
}

// Members are initialised in the order the class declares them. `options_` comes first because the
// recogniser and both peers read their settings from it, not from the moved-from parameter.
StandinService::StandinService(StandinOptions options, std::ostream& log)
    : options_(std::move(options)),
      recognizer_(options_.grammar_file),
      log_(log),
      state_("standin state"),
      log_lock_("standin log"),
      account_(fakes::AccountServiceOptions{.port = options_.account_port}),
      tls_(fakes::PeerOptions{.keep_alive = true, .port = options_.port, .tls_trusted = true}) {
  {
    // The inner block releases the lock before the handlers are set up. Failures from the options
    // are queued first, so they come before those added later with add_failure().
    auto state = state_.lock(kLogTarget, "start");
    for (auto& failure : options_.failures) state->failures.push_back(failure);
  }
  // Wraps a member function as a responder whose optional reply is always filled. The wrapper
  // keeps `this`, so the service must stay in place while the peers can call it.
  auto answer = [this](auto method) {
    return [this, method](const RecordedRequest& request) { return std::optional<Reply>((this->*method)(request)); };
  };
  tls_.set_responder("POST", fakes::kManagedTranscribePath, answer(&StandinService::transcribe_managed));
  tls_.set_responder("GET", fakes::kManagedMePath, answer(&StandinService::managed_me));
  for (auto kind : {fakes::ProviderKind::OpenAi, fakes::ProviderKind::Groq}) {
    tls_.set_responder("POST", std::string(fakes::transcription_path(kind)), answer(&StandinService::transcribe_provider));
  }
  // The feed offers the running version, so an update check finds nothing newer.
  tls_.set_reply("GET", fakes::kFeedPath,
                 Reply::json(200, json{{"version", DUZ_VERSION}, {"platforms", json::object()}}.dump()));
  for (const char* project : {"1", "42"}) {
    tls_.set_reply("POST", fmt::format("/api/{}/envelope/", project), Reply::json(200, R"({"id":"0"})"));
  }
  tls_.set_reply("GET", "/api/health", Reply::json(200, R"({"ok":true})"));
  // The model repository: each catalogue file, as a small stand-in body (the program
  // transcribes in the cloud only, so nothing ever loads it).
  for (const auto& model : transcription::model_catalogue()) {
    tls_.set_reply("GET", "/" + std::string(model.filename),
                   Reply::text(200, "stand-in model " + std::string(model.id) + "\n", "application/octet-stream"));
  }
  // Started last, once the replies are registered. The threads hold references to the peers, which
  // is why stop() must join them before the members are destroyed.
  loggers_.emplace_back([this] { log_loop(tls_, "tls"); });
  loggers_.emplace_back([this] { log_loop(account_.peer(), "account"); });
}

StandinService::~StandinService() { stop(); }

// `running_` is cleared before the joins, since the logging loops leave only when they see it
// false. A joined thread is no longer joinable, so the destructor can follow an explicit stop()
// without joining twice.
void StandinService::stop() {
  running_ = false;
  tls_.stop();
  account_.peer().stop();
  for (auto& thread : loggers_) {
    if (thread.joinable()) thread.join();
  }
}

// Builds comma-separated HOST:443:ADDRESS:PORT entries, the form curl's --connect-to option uses.
// Clients still ask for the real host name on port 443 while the connection goes to the loopback
// listener.
std::string StandinService::connect_to() const {
  std::string entries;
  for (const char* host : kServedHosts) {
    entries += fmt::format("{}{}:443:127.0.0.1:{}", entries.empty() ? "" : ",", host, port());
  }
  return entries;
}

// The token is registered with `account_`, the same object the managed handlers ask whether a
// token is valid.
std::string StandinService::issue_token(std::optional<std::string> tier) {
  fakes::FakeAccount account;
  account.tier = std::move(tier);
  return account_.issue_token(account);
}

void StandinService::add_failure(Failure failure) {
  state_.lock(kLogTarget, "add_failure")->failures.push_back(std::move(failure));
}

// Takes the first queued failure for this route or for "any". With "provider:status=500" and then
// "any:drop" queued, a managed request skips the first and takes the drop. A failure marked always
// stays in the queue and hides later ones that match the same requests.
std::optional<Reply> StandinService::failure_for(std::string_view route) {
  auto state = state_.lock(kLogTarget, "failure_for");
  auto it = std::find_if(state->failures.begin(), state->failures.end(),
                         [&](const Failure& f) { return f.route == route || f.route == "any"; });
  if (it == state->failures.end()) return std::nullopt;
  // Copied before the erase, which would leave `it` invalid.
  Failure failure = *it;
  if (!failure.always) state->failures.erase(it);
  switch (failure.kind) {
    case Failure::Kind::Status: return error_json(failure.value, "scripted failure");
    case Failure::Kind::Drop: return Reply::dropped();
    case Failure::Kind::LimitReached: {
      // Reports the quota as fully used without touching the real count in `state_`.
      fakes::FakeQuota quota{.used = options_.quota_limit, .limit = options_.quota_limit, .remaining = 0};
      return Reply::json(402, fakes::quota_envelope_body(quota));
    }
    case Failure::Kind::Delay: {
      // Status 0 is no real answer; it tells the transcription handlers to carry on and copy the
      // delay onto their successful reply.
      Reply marker;
      marker.status = 0;  // the caller's own answer, late
      marker.delay = std::chrono::milliseconds(failure.value);
      return marker;
    }
  }
  return std::nullopt;
}

// The scripted failure is looked up first, so a one-shot failure is spent even when the request is
// then refused for its token or missing audio.
Reply StandinService::transcribe_managed(const RecordedRequest& request) {
  auto failure = failure_for("managed");
  if (failure && failure->status != 0) return *failure;
  auto token = bearer(request);
  if (!token || !account_.token_valid(*token)) return error_json(401, "unauthorized");
  const auto* audio = request.part("audio");
  if (audio == nullptr) return error_json(400, "missing audio");
  // Decoding runs before `state_` is locked here, because timed_recognize() takes that lock itself
  // and a slow decode would hold up other requests.
  auto text = timed_recognize(audio->data);
  if (!text) return error_json(400, text.error());
  Reply reply;
  {
    // The check and the increment share one lock, so two requests cannot both take the last unit.
    // With a limit of 100 and 99 used, this request is answered with 100 used and 0 remaining, and
    // the next gets 402. An upload that matched no sentence still counts.
    auto state = state_.lock(kLogTarget, "transcribe_managed");
    fakes::FakeQuota quota{.used = state->used, .limit = options_.quota_limit,
                           .remaining = options_.quota_limit - state->used};
    if (quota.remaining <= 0) return Reply::json(402, fakes::quota_envelope_body(quota));
    ++state->used;
    quota.used = state->used;
    quota.remaining = options_.quota_limit - state->used;
    reply = Reply::json(200, fakes::managed_ok_body(*text, quota));
  }
  if (failure) reply.delay = failure->delay;
  return reply;
}

// Follows the same order as the managed handler, but accepts any non-empty bearer token and counts
// no quota.
Reply StandinService::transcribe_provider(const RecordedRequest& request) {
  auto failure = failure_for("provider");
  if (failure && failure->status != 0) return *failure;
  if (!bearer(request)) return error_json(401, "You didn't provide an API key.");
  const auto* file = request.part("file");
  if (file == nullptr) return error_json(400, "Missing file");
  auto text = timed_recognize(file->data);
  if (!text) return error_json(400, text.error());
  // A matched sentence is speech beyond doubt; nothing matched reads as silence.
  fakes::FakeSegment segment{.no_speech_prob = text->empty() ? 0.95 : 0.01,
                             .avg_logprob = text->empty() ? -1.5 : -0.15,
                             .compression_ratio = 1.2};
  Reply reply = Reply::json(200, fakes::verbose_body(*text, {segment}));
  if (failure) reply.delay = failure->delay;
  return reply;
}

// The time covers the WAV check, the temporary file and the decoder run. It is recorded for failed
// uploads too, and added when the decoding ends, so overlapping uploads appear in order of
// completion.
tl::expected<std::string, std::string> StandinService::timed_recognize(std::string_view wav) {
  const auto started = std::chrono::steady_clock::now();
  auto text = recognizer_.recognize(wav);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  state_.lock(kLogTarget, "timed_recognize")->decode_times.push_back(took);
  return text;
}

std::vector<std::chrono::microseconds> StandinService::decode_times() {
  // The returned vector is copied while the temporary lock is still held.
  return state_.lock(kLogTarget, "decode_times")->decode_times;
}

Reply StandinService::managed_me(const RecordedRequest& request) {
  auto failure = failure_for("me");
  if (failure && failure->status != 0) return *failure;
  auto token = bearer(request);
  if (!token || !account_.token_valid(*token)) return error_json(401, "unauthorized");
  auto state = state_.lock(kLogTarget, "managed_me");
  // User and subscription are fixed; the quota comes from the count that transcribe_managed()
  // raises. quota_json() returns text, so it is parsed to nest as an object rather than as a
  // quoted string.
  json me = {{"user", {{"name", "Ana Souza"}, {"email", "ana@example.com"}}},
             {"subscription", {{"tier", "pro"}, {"status", "active"}}},
             {"quota", json::parse(fakes::quota_json(fakes::FakeQuota{
                           .used = state->used, .limit = options_.quota_limit,
                           .remaining = options_.quota_limit - state->used}))}};
  return Reply::json(200, me.dump());
}

// `logged` is the index of the next request to write. With 3 logged and 5 received, it writes
// entries 3 and 4 and then waits for a sixth.
void StandinService::log_loop(fakes::FakeHttpPeer& peer, std::string listener) {
  std::size_t logged = 0;
  while (running_) {
    // The 200 ms limit lets an idle thread notice that `running_` was cleared.
    if (!peer.wait_for_requests(logged + 1, std::chrono::milliseconds(200))) continue;
    auto requests = peer.requests();
    auto guard = log_lock_.lock(kLogTarget, "log_loop");
    for (; logged < requests.size(); ++logged) log_ << log_line(requests[logged], listener) << '\n';
    log_.flush();
  }
  // One last pass picks up requests that came in after the loop's final write.
  auto requests = peer.requests();
  auto guard = log_lock_.lock(kLogTarget, "log_loop_end");
  for (; logged < requests.size(); ++logged) log_ << log_line(requests[logged], listener) << '\n';
  log_.flush();
}

}  // namespace duz::tools::standin
