/*
 * Implements a browser sign-in with a PKCE check, and an account API guarded by the tokens it
 * issues, as handlers on an HTTP peer. A login goes from start, through approval, to a status poll
 * that proves the verifier and mints a token; that token then opens the account routes until
 * sign-out erases it. Logins, tokens, queued replies and the counter sit behind one mutex, which
 * each handler or helper takes for itself. Every route hands out a queued test reply first and
 * runs its own logic only when none is waiting.
 */
#include "fakes/peers/account_service.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace duz::fakes {

namespace {

using nlohmann::json;

// Encodes without padding, in the URL-safe alphabet. Three bytes give four characters, so a
// 32-byte digest yields 40 characters from ten groups and 3 more from the two bytes left over: 43
// in all.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const unsigned n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // One byte left is 8 bits, which needs two characters; the low 4 bits of the second are zero.
  // Two bytes left need three characters in the same way.
  if (size - i == 1) {
    const unsigned n = data[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (size - i == 2) {
    const unsigned n = (data[i] << 16) | (data[i + 1] << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
  }
  return out;
}

// Hashes the verifier's text as sent, without decoding it first, as PKCE's S256 method requires.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

// 43 is the one length s256() can produce, so a challenge of any other size could never match a
// verifier.
bool is_challenge(const std::string& text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Uses the wall clock in UTC, to agree with the literal Z in the format. This text is for clients;
// expiry itself is decided on the steady clock.
std::string iso_in(std::chrono::seconds from_now) {
  const std::time_t at = std::time(nullptr) + from_now.count();
  std::tm tm{};
  gmtime_r(&at, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Reply error_reply(int status, const std::string& error) { return Reply::json(status, json{{"error", error}}.dump()); }

std::optional<json> body_object(const RecordedRequest& request) {
  // With exceptions turned off, malformed input comes back as a discarded value. Valid JSON that
  // is not an object, such as an array, is turned down as well.
  auto parsed = json::parse(request.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// A missing key and a value of another type both read as an empty string, so handlers need no
// separate type check.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeAccountService::FakeAccountService(AccountServiceOptions options)
    : options_(std::move(options)), peer_(PeerOptions{.port = options_.port}) {
  // Every route first asks the script, then the service's logic.
  auto route = [this](std::string method, std::string path, std::function<Reply(const RecordedRequest&)> logic) {
    // scripted() releases the mutex before `logic` runs, which lets the logic lock it again.
    // Queued replies pass through with_cors() too, so a page can read an injected error.
    peer_.set_responder(method, path, [this, logic = std::move(logic)](const RecordedRequest& request) {
      if (auto reply = scripted(request)) return std::optional<Reply>(with_cors(request, std::move(*reply)));
      return std::optional<Reply>(with_cors(request, logic(request)));
    });
    // Preflights skip the queue; otherwise the OPTIONS request sent ahead of a POST could use up a
    // reply meant for the POST.
    peer_.set_responder("OPTIONS", path, [this](const RecordedRequest& request) {
      Reply reply = Reply::text(204, "", "");
      reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PATCH, OPTIONS");
      reply.headers.emplace_back("Access-Control-Allow-Headers", "authorization, content-type");
      reply.headers.emplace_back("Access-Control-Max-Age", "600");
      return std::optional<Reply>(with_cors(request, std::move(reply)));
    });
  };

  route("GET", "/api/health", [](const RecordedRequest&) { return Reply::json(200, R"({"ok":true})"); });

  route("POST", "/api/v1/desktop/auth/start", [this](const RecordedRequest& request) {
    auto body = body_object(request);
    if (!body || text_of(*body, "clientId") != "velmora-voice" || text_of(*body, "codeChallengeMethod") != "S256" ||
        !is_challenge(text_of(*body, "codeChallenge"))) {
      return error_reply(400, "invalid_request");
    }
    std::lock_guard lock(mutex_);
    // Logins and tokens draw on the same counter, so numbers are unique across both: after
    // login-0001, the first token issued carries 0002.
    const std::string code = fmt::format("login-{:04}", ++counter_);
    Login login;
    login.challenge = text_of(*body, "codeChallenge");
    login.expires = std::chrono::steady_clock::now() + options_.login_lifetime;
    login.expires_text = iso_in(options_.login_lifetime);
    login.approved = options_.approve_at_once;
    // Built before the login is moved into the map, because it still reads `expires_text`.
    json answer = {{"code", code},
                   {"loginUrl", fmt::format("{}/login?code={}", peer_.base_url(), code)},
                   {"expiresAt", login.expires_text},
                   {"pollIntervalSeconds", options_.poll_interval_seconds}};
    logins_.emplace(code, std::move(login));
    return Reply::json(200, answer.dump());
  });

  route("GET", "/login", [this](const RecordedRequest& request) {
    const auto at = request.target.find("code=");
    const std::string code = at == std::string::npos ? "" : request.target.substr(at + 5);
    // approve() takes the mutex, so this handler must not hold it.
    return approve(code) ? Reply::text(200, "<html><body>Login approved</body></html>", "text/html")
                         : Reply::text(404, "<html><body>Unknown login</body></html>", "text/html");
  });

  route("POST", "/api/v1/desktop/auth/status", [this](const RecordedRequest& request) {
    auto body = body_object(request);
    if (!body) return error_reply(400, "invalid_request");
    std::lock_guard lock(mutex_);
    auto it = logins_.find(text_of(*body, "code"));
    if (it == logins_.end()) return error_reply(404, "unknown_code");
    Login& login = it->second;
    // Lapse is tested before approval, so a login approved in time but polled too late still
    // reports expired. The verifier is checked last, which means a pending poll succeeds whatever
    // verifier it sends.
    if (std::chrono::steady_clock::now() >= login.expires) return Reply::json(200, R"({"status":"expired"})");
    if (!login.approved) return Reply::json(200, R"({"status":"pending"})");
    if (s256(text_of(*body, "codeVerifier")) != login.challenge) return error_reply(400, "invalid_code_verifier");
    std::string token = fmt::format("fake-desktop-token-{:04}-{}", ++counter_, login.challenge.substr(0, 8));
    tokens_.emplace(token, FakeAccount{});
    login.collected = true;
    return Reply::json(200, json{{"status", "completed"}, {"desktopToken", token}, {"expiresAt", iso_in(std::chrono::hours(24 * 30))}}.dump());
  });

  route("GET", "/api/v1/me", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto token = bearer(request);
    // A missing or malformed header takes the same path as an unknown token, and both end in 401.
    auto it = token ? tokens_.find(*token) : tokens_.end();
    if (it == tokens_.end()) return error_reply(401, "unauthorized");
    return Reply::json(200, me_json(it->second));
  });

  route("PATCH", "/api/v1/me", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto token = bearer(request);
    auto it = token ? tokens_.find(*token) : tokens_.end();
    if (it == tokens_.end()) return error_reply(401, "unauthorized");
    auto body = body_object(request);
    if (!body) return error_reply(400, "invalid_request");
    // Only a string `name` is applied; other fields are ignored and the reply is still 200 with
    // the current record.
    if (body->contains("name") && (*body)["name"].is_string()) it->second.name = (*body)["name"].get<std::string>();
    return Reply::json(200, me_json(it->second));
  });

  route("POST", "/api/v1/desktop/sign-out", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto token = bearer(request);
    // The erase doubles as the lookup: it returns 0 for an unknown token, so signing out twice
    // with one token gives 401 the second time.
    if (!token || tokens_.erase(*token) == 0) return error_reply(401, "unauthorized");
    return Reply::json(200, R"({"ok":true})");
  });
}

void FakeAccountService::script(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Replies for one method and path queue up and are used once each, oldest first.
  scripts_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

std::optional<Reply> FakeAccountService::scripted(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find({request.method, request.path});
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Reply reply = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return reply;
}

Reply FakeAccountService::with_cors(const RecordedRequest& request, Reply reply) const {
  const auto origin = request.header("Origin");
  // Origins must match exactly. For any other origin, or none, the reply goes out without the
  // headers and the browser does the blocking.
  if (origin && std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), *origin) !=
                    options_.allowed_origins.end()) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    reply.headers.emplace_back("Vary", "Origin");
  }
  return reply;
}

std::optional<std::string> FakeAccountService::bearer(const RecordedRequest& request) const {
  auto value = request.header("Authorization");
  if (!value || value->rfind("Bearer ", 0) != 0) return std::nullopt;
  return value->substr(7);
}

// Takes no lock, so callers hold the mutex while `account` refers into the token map.
std::string FakeAccountService::me_json(const FakeAccount& account) const {
  json me = {{"user", {{"name", account.name}, {"email", account.email}}}};
  me["subscription"] = account.tier ? json{{"tier", *account.tier}, {"status", account.status}} : json(nullptr);
  return me.dump();
}

bool FakeAccountService::approve(const std::string& code) {
  std::lock_guard lock(mutex_);
  auto it = logins_.find(code);
  if (it == logins_.end()) return false;
  it->second.approved = true;
  return true;
}

bool FakeAccountService::expire(const std::string& code) {
  std::lock_guard lock(mutex_);
  auto it = logins_.find(code);
  if (it == logins_.end()) return false;
  // The status check uses >=, so a login whose deadline is this instant has already lapsed on the
  // next poll.
  it->second.expires = std::chrono::steady_clock::now();
  return true;
}

std::string FakeAccountService::issue_token(FakeAccount account) {
  std::lock_guard lock(mutex_);
  std::string token = fmt::format("fake-desktop-token-{:04}", ++counter_);
  tokens_.emplace(token, std::move(account));
  return token;
}

void FakeAccountService::set_account(const std::string& token, FakeAccount account) {
  std::lock_guard lock(mutex_);
  // Creates the entry if it is absent, which makes an unknown token valid from then on.
  tokens_[token] = std::move(account);
}

bool FakeAccountService::token_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return tokens_.count(token) > 0;
}

std::vector<std::string> FakeAccountService::login_codes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> codes;
  for (const auto& [code, login] : logins_) codes.push_back(code);
  return codes;
}

}  // namespace duz::fakes
