/*
 * Exercises the HTTP layer under the transcribers: its text and credential helpers, single
 * requests through HttpClient, connection warm-up, and the client shared by the whole process.
 * Requests go to fake peers that record what arrived, so a test can tell a refusal before sending
 * from a failure afterwards by counting requests and connections. Time limits run on a fake clock:
 * a call is started on another thread, the test waits until the peer has seen it, and only then
 * moves the clock. The shared-client tests swap in their own builder to count how often a client
 * is made.
 */
#include "transcription/http.hpp"

#include <future>

#include <gtest/gtest.h>

#include "fakes/peers/http_peer.hpp"
#include "fakes/peers/managed_service.hpp"
#include "support.hpp"
#include "transcription/api.hpp"
#include "transcription/managed.hpp"
#include "util/log.hpp"

using namespace duz::transcription;
using namespace std::chrono_literals;
using duz::FakeClock;
using duz::fakes::FakeHttpPeer;
using duz::fakes::FakeManagedService;
using duz::fakes::PeerOptions;
using duz::fakes::Reply;
using duz::log::ScopedLogCapture;
using duz::transcription::test::client_on;
using duz::transcription::test::finishes;
using duz::transcription::test::SharedClientTest;
using duz::transcription::test::still_pending;

namespace {

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

}  // namespace

// The function is given the number alone, so a phrase sent by a server cannot get into messages.
// Codes without a registered phrase, such as 299 and 599, get a fixed placeholder.
TEST(StatusText, CodeAndRegisteredPhraseNeverTheWire) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(413), "413 Payload Too Large");
  EXPECT_EQ(status_text(425), "425 Too Early");
  EXPECT_EQ(status_text(103), "103 Early Hints");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(BodyText, DecodedByTheContentTypeCharset) {
  struct Case {
    const char* bytes;
    const char* content_type;
    const char* text;
  };
  // Literals such as "a\xFF" "b" are split because a hex escape takes every hex digit that
  // follows, and b is one. In the last row 0xAE has no character in ISO-8859-7 and becomes U+FFFD,
  // while a 0x1A that was really in the input is kept.
  const Case cases[] = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},                                     // no type: UTF-8
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},                     // no charset: UTF-8
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},           // Latin-1
      {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},            // quoted, no space
      {"\x93ok\x94", "text/html; charset=windows-1252", "\xE2\x80\x9Cok\xE2\x80\x9D"},
      {"a\xFF" "b", "text/plain; charset=utf-8", "a\xEF\xBF\xBD" "b"},        // undecodable → U+FFFD
      {"a\xFF" "b", "text/plain; charset=no-such-charset", "a\xEF\xBF\xBD" "b"},  // unknown → UTF-8
      {"a\xFF" "b\xA0", "text/plain; charset=shift_jis", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // never U+001A
      {"\xAE|\x1A", "text/plain; charset=iso-8859-7", "\xEF\xBF\xBD|\x1A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text) << c.content_type;
  }
  // The parameter name matches in either case, quotes are stripped, the value is lowered, and
  // later parameters are left out. Without a charset the result is empty.
  EXPECT_EQ(charset_of("text/html; Charset=\"UTF-8\"; x=y"), "utf-8");
  EXPECT_EQ(charset_of("text/html"), "");
}

TEST(CredentialRules, HeaderValuesAndAddresses) {
  EXPECT_TRUE(header_value_is_sendable("Bearer sk-abc_123"));
  EXPECT_FALSE(header_value_is_sendable("Bearer abc\r\nX-Injected: 1"));
  // The explicit length is needed: built from the bare literal, the string would end at the NUL
  // and hold just "a".
  EXPECT_FALSE(header_value_is_sendable(std::string("a\0b", 3)));
  EXPECT_FALSE(header_value_is_sendable("tab\there"));

  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cloud.example.com", true},  {"HTTPS://cloud.example.com", true}, {"http://cloud.example.com", false},
      {"http://127.0.0.1:8080", true},      {"http://127.8.9.10", true},        {"http://localhost:99", true},
      {"http://[::1]:99", true},            {"http://128.0.0.1", false},         {"ftp://127.0.0.1", false},
      {"http://127.0.0.1.evil.com", false}, {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_or_loopback(c.url), c.allowed) << c.url;
}

TEST(HttpClient, UploadsAtOnceAndReusesTheConnection) {
  FakeHttpPeer peer;
  peer.set_reply("GET", "/ping", Reply::json(401, "{}"));
  peer.set_reply("POST", "/upload", Reply::json(200, "{\"ok\":true}"));
  auto client = HttpClient::create();
  ASSERT_TRUE(client) << client.error();

  auto first = (*client)->send(get(peer.base_url() + "/ping"));
  // A 401 is still an answer: send() gives a value for any status that arrives, and the caller
  // judges it.
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 401);

  HttpRequest upload;
  upload.method = "POST";
  upload.url = peer.base_url() + "/upload";
  upload.headers = {{"Authorization", "Bearer t0k"}};
  // Large enough that a client would otherwise ask for "100 Continue" first.
  upload.parts = {{"audio", std::string(2'000'000, 'x'), "audio.wav", "audio/wav"}, {"language", "pt", "", ""}};
  auto second = (*client)->send(upload);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "{\"ok\":true}");
  EXPECT_EQ(second->header("content-type").value_or(""), "application/json");

  EXPECT_EQ(peer.accepted_connections(), 1u);
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // An unchanged client port shows from the peer's side that both requests used one connection.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  // With an Expect header the client would hold the body back until an interim reply came, adding
  // a round trip to the upload.
  EXPECT_FALSE(requests[1].header("Expect"));
  EXPECT_EQ(requests[1].header("Authorization").value_or(""), "Bearer t0k");
  ASSERT_EQ(requests[1].part_names(), (std::vector<std::string>{"audio", "language"}));
  EXPECT_EQ(requests[1].parts[0].data.size(), 2'000'000u);
}

TEST(HttpClient, TlsIsVerifiedAgainstTheSystemCAs) {
  FakeHttpPeer peer(PeerOptions{.tls_self_signed = true});
  peer.set_reply("GET", "/x", Reply::json(200, "{}"));
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto result = (*client)->send(get(peer.base_url() + "/x"));
  ASSERT_FALSE(result) << "a self-signed certificate was accepted";
  EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
  // The handshake fails before any HTTP is written, so neither path nor headers reach a server
  // whose certificate does not verify.
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(HttpClient, RefusesAHeaderThatWouldStartAnother) {
  FakeHttpPeer peer;
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto request = get(peer.base_url() + "/x");
  // Written out as it stands, the CRLF would end the Authorization line and make X-Evil a header
  // of its own.
  request.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
  auto result = (*client)->send(request);
  ASSERT_FALSE(result);
  // The value may hold a credential, so the error must not quote it.
  EXPECT_EQ(result.error().find("a\r\n"), std::string::npos);
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(HttpClient, TotalTimeOutAndItsOverrideReadTheClock) {
  FakeHttpPeer peer;
  peer.set_reply("GET", "/slow", Reply::silent());
  auto clock = std::make_shared<FakeClock>();
  auto client = client_on(clock);
  ASSERT_TRUE(client);

  auto pending = std::async(std::launch::async, [&] { return client->send(get(peer.base_url() + "/slow")); });
  // The clock may move only once the request is under way; moved earlier, the time would not count
  // against this request.
  ASSERT_TRUE(peer.wait_for_requests(1));
  clock->advance(59s);
  EXPECT_TRUE(still_pending(pending));
  // 59 s plus 1 s reaches the default limit of 60 s, reported below as 60000 ms.
  clock->advance(1s);
  ASSERT_TRUE(finishes(pending));
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Timeout was reached: operation timed out after 60000 ms");

  auto request = get(peer.base_url() + "/slow");
  // The limit counts from the start of the request. The clock already stands at 60 s here, yet
  // this call ends only after 2 s more.
  request.timeout = 2s;
  auto shorter = std::async(std::launch::async, [&] { return client->send(request); });
  // The peer's count is cumulative, so 2 means the second request has arrived.
  ASSERT_TRUE(peer.wait_for_requests(2));
  clock->advance(2s);
  ASSERT_TRUE(finishes(shorter));
  EXPECT_EQ(shorter.get().error(), "Timeout was reached: operation timed out after 2000 ms");
}

TEST(HttpClient, ABodyCutShortKeepsTheStatusAndSaysWhy) {
  FakeHttpPeer peer;
  peer.set_reply("GET", "/cut", Reply::cut_short(200, "{\"text\":", 100));
  peer.set_reply("GET", "/drop", Reply::dropped());
  auto client = HttpClient::create();
  ASSERT_TRUE(client);

  auto cut = (*client)->send(get(peer.base_url() + "/cut"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 200);
  // The headers came through, so the call succeeds with its status and the read failure is kept in
  // body_error. response_text() then gives an empty string, not the fragment, so callers cannot
  // take half a body for a whole one.
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(response_text(*cut), "");

  auto dropped = (*client)->send(get(peer.base_url() + "/drop"));
  // Here no status ever arrived, so there is no response to return and the call itself fails.
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().empty());
}

TEST(HttpClient, AnAnswerOverItsSizeCapIsCutOffWithAClearError) {
  FakeHttpPeer peer;
  const std::string big(64 * 1024, 'x');
  peer.set_reply("GET", "/big", Reply::text(200, big, "text/plain"));
  peer.set_reply("GET", "/small", Reply::text(200, "tiny", "text/plain"));
  auto client = HttpClient::create();
  ASSERT_TRUE(client);

  HttpRequest capped = get(peer.base_url() + "/big");
  capped.max_response_bytes = 16 * 1024;
  auto cut = (*client)->send(capped);
  // Announced by its length: refused before the body is read.
  const std::string why = "the response is larger than 16384 bytes";
  // Either form is accepted, a response with body_error or a failed call, as long as the message
  // is the same. The body is 65536 bytes against a cap of 16384, and no more than the cap may be
  // kept.
  if (cut) {
    ASSERT_TRUE(cut->body_error);
    EXPECT_EQ(*cut->body_error, why);
    EXPECT_LE(cut->body.size(), 16u * 1024);
  } else {
    EXPECT_EQ(cut.error(), why);
  }
  HttpRequest headers_too = get(peer.base_url() + "/small");
  // Headers count towards the cap too. The body "tiny" is 4 bytes and would fit in 20, so only the
  // headers can be what exceeds it.
  headers_too.max_response_bytes = 20;  // smaller than the status line and headers
  auto tiny = (*client)->send(headers_too);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error(), "the response headers are larger than 20 bytes");

  // The default takes 8 MiB, and the client serves on.
  EXPECT_EQ(HttpRequest{}.max_response_bytes, 8u << 20);
  auto whole = (*client)->send(get(peer.base_url() + "/big"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body, big);
}

TEST(HttpClient, CancellingAbandonsTheTransferAndItsConnection) {
  FakeHttpPeer peer;
  peer.set_reply("GET", "/held", Reply::silent());
  peer.set_reply("GET", "/quick", Reply::json(200, "{}"));
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  duz::WorkerStopFlag cancel;

  auto pending = std::async(std::launch::async, [&] { return (*client)->send(get(peer.base_url() + "/held"), &cancel); });
  // Makes sure the cancel hits a transfer in progress and not one that has yet to start.
  ASSERT_TRUE(peer.wait_for_requests(1));
  cancel.stop();
  ASSERT_TRUE(finishes(pending));
  EXPECT_EQ(pending.get().error(), "request cancelled");

  // The abandoned connection is not handed to the next request.
  auto next = (*client)->send(get(peer.base_url() + "/quick"));
  ASSERT_TRUE(next) << next.error();
  // One connection for the held request and a new one for /quick. Reusing the first would leave
  // /quick behind an answer that never comes.
  EXPECT_EQ(peer.accepted_connections(), 2u);

  // A request cancelled before it starts sends nothing.
  auto none = (*client)->send(get(peer.base_url() + "/quick"), &cancel);
  EXPECT_EQ(none.error(), "request cancelled");
  EXPECT_EQ(peer.request_count(), 2u);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  FakeHttpPeer peer;
  peer.set_reply("GET", "/n", Reply::json(200, "{}"));
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  // Declared after peer and client, so it is destroyed first. Futures from std::async block in
  // their destructor, which keeps both alive for calls still running if an ASSERT returns early.
  std::vector<std::future<HttpResult>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return (*client)->send(get(peer.base_url() + "/n")); }));
  }
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(peer.request_count(), 16u);
  // Only an upper bound can be checked: how many calls find an idle connection to reuse depends on
  // timing.
  EXPECT_LE(peer.accepted_connections(), 16u);
}

TEST_F(SharedClientTest, WarmUpOpensTheConnectionTheUploadReuses) {
  FakeManagedService service;
  // Even a rejected token leaves an open connection, and that is all the warm-up is for.
  service.set_me(Reply::json(401, "{\"error\":\"unauthorized\"}"));
  ScopedLogCapture logs;

  prewarm_connection(service.base_url(), "tok");
  EXPECT_TRUE(logs.contains("prewarm: connection ready (401 Unauthorized)", duz::log::Level::Debug));

  auto transcriber = ManagedTranscriber::create("tok", service.base_url(), "pt");
  ASSERT_TRUE(transcriber) << transcriber.error();
  auto samples = duz::transcription::test::utterance(1.0);
  auto outcome = (*transcriber)->transcribe(samples).wait();
  ASSERT_TRUE(outcome) << outcome.error().text();

  // The transcriber was created separately from the warm-up. One connection for both shows that
  // they go through the same shared client.
  EXPECT_EQ(service.peer().accepted_connections(), 1u);
  auto requests = service.peer().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/me");
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(requests[1].path, "/api/v1/voice/transcribe");
}

TEST(Prewarm, NoAnswerWithinFiveSecondsIsSkipped) {
  FakeManagedService service;
  service.set_me(Reply::silent());
  auto clock = std::make_shared<FakeClock>();
  auto client = client_on(clock);
  ASSERT_TRUE(client);
  ScopedLogCapture logs;

  auto warm = std::async(std::launch::async, [&] { prewarm_connection_with(*client, service.base_url(), "tok"); });
  ASSERT_TRUE(service.peer().wait_for_requests(1));
  clock->advance(4900ms);
  EXPECT_TRUE(still_pending(warm));
  // 4900 ms plus 100 ms makes the 5 s limit, much shorter than the 60 s default for ordinary
  // requests.
  clock->advance(100ms);
  ASSERT_TRUE(finishes(warm));
  EXPECT_TRUE(logs.contains("prewarm: skipped (Timeout was reached", duz::log::Level::Debug));
  EXPECT_FALSE(logs.contains("connection ready"));
}

TEST(Prewarm, RefusesToSendTheTokenInTheClear) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  ScopedLogCapture logs;
  // Refused for its address alone, before the token is put on a connection. The caller gets no
  // error, just a log line, because warming up is optional.
  prewarm_connection_with(**client, "http://cloud.example.com", "tok");
  EXPECT_TRUE(logs.contains("prewarm: skipped (the managed service address must use https)"));
}

TEST_F(SharedClientTest, AFailedBuildIsAnsweredAndTriedAgainOnTheNextUse) {
  int builds = 0;
  reset_transcription_http_client_for_tests([&]() -> tl::expected<HttpClientHandle, std::string> {
    // Five failures match the uses below: two rounds of two create() calls make four, and the
    // warm-up is the fifth. The sixth build succeeds.
    if (++builds <= 5) return tl::unexpected(std::string("no sockets today"));
    return HttpClient::create();
  });
  const std::string failed = "Failed to create the transcription HTTP client: no sockets today";
  ScopedLogCapture logs;

  for (int i = 0; i < 2; ++i) {
    auto managed = ManagedTranscriber::create("tok", "https://cloud.example.com", "pt");
    ASSERT_FALSE(managed);
    EXPECT_EQ(managed.error(), failed);
    auto api = ApiTranscriber::create("key", "pt", "whisper-1", "https://api.example.com/v1/audio/transcriptions");
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error(), failed);
  }
  prewarm_connection("https://cloud.example.com", "tok");  // silent when the build fails
  // A failure is not remembered; each use tried again.
  EXPECT_EQ(builds, 5);
  EXPECT_TRUE(logs.records().empty());

  // The cause went away: the next use builds the client, and it is kept from then on.
  auto built = transcription_http_client();
  ASSERT_TRUE(built) << built.error();
  // Equal handles mean the same client, so a successful build, unlike a failed one, is kept. The
  // count stays at 6 even after another transcriber is created.
  EXPECT_EQ(*transcription_http_client(), *built);
  EXPECT_TRUE(ApiTranscriber::create("key", "pt", "whisper-1", "https://api.example.com/v1/audio/transcriptions"));
  EXPECT_EQ(builds, 6);
}

TEST_F(SharedClientTest, ConcurrentFirstUseBuildsOnce) {
  // Atomic because, if the build-once rule broke, several threads would run the builder together
  // and a plain int would be a data race.
  std::atomic<int> builds{0};
  reset_transcription_http_client_for_tests([&]() -> tl::expected<HttpClientHandle, std::string> {
    ++builds;
    std::this_thread::sleep_for(20ms);  // widen the window in which the others ask
    return HttpClient::create();
  });
  std::vector<std::future<HttpClientHandle>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(std::async(std::launch::async, [] { return *transcription_http_client(); }));
  }
  HttpClientHandle first = users[0].get();
  // Threads that asked while the build was running must wait for it and get the same handle, not
  // an error or a client of their own.
  for (std::size_t i = 1; i < users.size(); ++i) EXPECT_EQ(users[i].get(), first);
  EXPECT_EQ(builds.load(), 1);
}
