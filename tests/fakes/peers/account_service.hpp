#pragma once
// A loopback fake of the account service the pages talk to: health, the browser sign-in
// (start, approval at its login page, status polling with the PKCE check, expiry), the account
// record for the tokens it issued, and sign-out, which revokes the token. It answers CORS as
// the real service must: WebKit preflights every request of the pages (origin
// "duz://localhost") and fails a fetch without Access-Control-Allow-Origin.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/peers/http_peer.hpp"

namespace duz::fakes {

struct FakeAccount {
  std::string name = "Ana Souza";
  std::string email = "ana@example.com";
  std::optional<std::string> tier = "pro";  // none: the free plan (subscription null)
  std::string status = "active";
};

struct AccountServiceOptions {
  int port = 0;                                    // 0: any free loopback port
  std::chrono::seconds login_lifetime{600};        // a pending login lapses after this
  int poll_interval_seconds = 1;
  bool approve_at_once = false;                    // every login counts as approved when started
  std::vector<std::string> allowed_origins = {"duz://localhost"};
};

class FakeAccountService {
 public:
  explicit FakeAccountService(AccountServiceOptions options = {});

  FakeHttpPeer& peer() { return peer_; }
  std::string base_url() const { return peer_.base_url(); }

  // A reply that answers the next request of that route before the service's own logic
  // (a held start, a 500, a dropped connection).
  void script(std::string method, std::string path, Reply reply);

  // Approves a pending login as the user would in the browser (also done by a GET of the
  // login page). False when the code is unknown.
  bool approve(const std::string& code);
  // Makes a pending login lapse now.
  bool expire(const std::string& code);
  // A token the service accepts, for a test that starts signed in.
  std::string issue_token(FakeAccount account = {});
  void set_account(const std::string& token, FakeAccount account);
  bool token_valid(const std::string& token) const;
  std::vector<std::string> login_codes() const;

 private:
  struct Login {
    std::string challenge;
    std::chrono::steady_clock::time_point expires;
    std::string expires_text;
    bool approved = false;
    bool collected = false;
  };

  std::optional<Reply> scripted(const RecordedRequest& request);
  Reply with_cors(const RecordedRequest& request, Reply reply) const;
  std::optional<std::string> bearer(const RecordedRequest& request) const;
  std::string me_json(const FakeAccount& account) const;

  AccountServiceOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, Login> logins_;
  std::map<std::string, FakeAccount> tokens_;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripts_;
  unsigned counter_ = 0;
  FakeHttpPeer peer_;  // last: its threads stop before the members they use go
};

}  // namespace duz::fakes
