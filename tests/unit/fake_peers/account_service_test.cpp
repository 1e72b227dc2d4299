// The account-service fake must hold the pages to the real service's rules, or the page tests
// prove nothing: the PKCE check, expiry, revocation and the CORS answers WebKit needs.
#include <openssl/sha.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/peers/account_service.hpp"

namespace {

using nlohmann::json;

// This is the example pair of RFC 7636: the challenge is the SHA-256 of the verifier in base64url
// without padding. Changing one without the other makes the matching poll fail.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The Origin header goes on each request, as a page would send it. An empty token leaves
// Authorization out, so the same helper serves signed-out calls.
httplib::Headers from_page(const std::string& token = "") {
  httplib::Headers headers{{"Origin", "duz://localhost"}};
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  return headers;
}

TEST(FakeAccountService, BrowserLoginNeedsApprovalAndTheMatchingVerifier) {
  duz::fakes::FakeAccountService service;
  httplib::Client client("127.0.0.1", service.peer().port());

  // Only the client id causes the refusal: this body also lacks deviceName, but the second test
  // gets a code without one.
  auto bad = client.Post("/api/v1/desktop/auth/start", from_page(),
                         json{{"clientId", "other"}, {"codeChallenge", kChallenge}, {"codeChallengeMethod", "S256"}}.dump(),
                         "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto start = client.Post("/api/v1/desktop/auth/start", from_page(),
                           json{{"clientId", "velmora-voice"}, {"deviceName", "d"}, {"codeChallenge", kChallenge},
                                {"codeChallengeMethod", "S256"}}.dump(),
                           "application/json");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200);
  EXPECT_EQ(start->get_header_value("Access-Control-Allow-Origin"), "duz://localhost");
  const json started = json::parse(start->body);
  const std::string code = started["code"];
  EXPECT_EQ(started["loginUrl"], service.base_url() + "/login?code=" + code);

  // The body is parsed whatever the status, so the refusal with 400 must carry JSON too.
  auto poll = [&](const std::string& verifier) {
    auto r = client.Post("/api/v1/desktop/auth/status", from_page(),
                         json{{"code", code}, {"codeVerifier", verifier}}.dump(), "application/json");
    return std::make_pair(r->status, json::parse(r->body));
  };
  // The verifier is right, so what is still missing here is the approval.
  EXPECT_EQ(poll(kVerifier).second["status"], "pending");
  // Opening the login page is the approval in this fake; no further step comes before the
  // completed poll.
  ASSERT_TRUE(client.Get("/login?code=" + code));
  // Asked after the approval, so the verifier alone explains the 400. The refusal must not use up
  // the code, since the next poll completes with it.
  EXPECT_EQ(poll("wrong-verifier-wrong-verifier-wrong-verifier").first, 400);
  auto [status, done] = poll(kVerifier);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(done["status"], "completed");
  const std::string token = done["desktopToken"];

  auto me = client.Get("/api/v1/me", from_page(token));
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body)["subscription"]["tier"], "pro");
  EXPECT_EQ(client.Post("/api/v1/desktop/sign-out", from_page(token), "", "application/json")->status, 200);
  // The token that just got 200 now gets 401, so sign-out revokes it on the service's side.
  EXPECT_EQ(client.Get("/api/v1/me", from_page(token))->status, 401);
}

TEST(FakeAccountService, AnswersPreflightsAndExpiresLogins) {
  duz::fakes::FakeAccountService service;
  httplib::Client client("127.0.0.1", service.peer().port());
  // Sent without a token, as a browser's preflight is, so the answer must not depend on being
  // signed in.
  auto preflight = client.Options("/api/v1/me", from_page());
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "duz://localhost");
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("authorization"), std::string::npos);
  // another origin gets no permission
  auto foreign = client.Get("/api/health", httplib::Headers{{"Origin", "https://evil.example"}});
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  auto start = client.Post("/api/v1/desktop/auth/start", from_page(),
                           json{{"clientId", "velmora-voice"}, {"codeChallenge", kChallenge},
                                {"codeChallengeMethod", "S256"}}.dump(),
                           "application/json");
  const std::string code = json::parse(start->body)["code"];
  // Approved first and polled with the right verifier, so "expired" shows that expiry wins over an
  // approval.
  ASSERT_TRUE(service.approve(code));
  ASSERT_TRUE(service.expire(code));
  auto r = client.Post("/api/v1/desktop/auth/status", from_page(),
                       json{{"code", code}, {"codeVerifier", kVerifier}}.dump(), "application/json");
  EXPECT_EQ(json::parse(r->body)["status"], "expired");

  // The scripted reply serves one request: the first call gets 503, and the second reaches the
  // normal handler, which accepts the issued token.
  service.script("GET", "/api/v1/me", duz::fakes::Reply::json(503, R"({"error":"maintenance"})"));
  const std::string token = service.issue_token();
  EXPECT_EQ(client.Get("/api/v1/me", from_page(token))->status, 503);
  EXPECT_EQ(client.Get("/api/v1/me", from_page(token))->status, 200);
}

}  // namespace
