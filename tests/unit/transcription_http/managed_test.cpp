/*
 * Checks the managed transcription route from the request it uploads to the outcome a user sees.
 * The fixture owns a fake service and half a second of samples; most tests queue a reply, run one
 * transcription and inspect the outcome or the recorded request. Replies end in one of three ways:
 * text with a quota, a limit-reached error carrying a quota, or an error that is only a sentence.
 * The success body's parser is also tested directly, with the exact wording of its errors.
 */
#include "transcription/managed.hpp"

#include <future>

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "fakes/peers/managed_service.hpp"
#include "support.hpp"

using namespace duz::transcription;
using namespace std::chrono_literals;
using duz::fakes::FakeManagedService;
using duz::fakes::FakeQuota;
using duz::fakes::Reply;
using duz::transcription::test::finishes;
using duz::transcription::test::SharedClientTest;
using duz::transcription::test::utterance;

namespace {

class ManagedRoute : public SharedClientTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. On failure it
  // returns null, after the error has been recorded.
  std::shared_ptr<ManagedTranscriber> transcriber(std::string language = "pt", std::string token = "acct-token") {
    auto t = ManagedTranscriber::create(std::move(token), service.base_url(), std::move(language));
    EXPECT_TRUE(t) << t.error();
    return t ? *t : nullptr;
  }
  // transcribe() only prepares an operation; wait() is what sends the request and blocks for the
  // outcome.
  TranscribeOutcome run(const Transcriber& t) { return t.transcribe(samples).wait(); }

  // gtest builds a new fixture for each test, so request counts start at zero and unused replies
  // do not carry over.
  FakeManagedService service;
  std::vector<float> samples = utterance(0.5);
};

}  // namespace

TEST_F(ManagedRoute, UploadsTheAudioPartAndTheLanguageWithTheToken) {
  auto t = transcriber("pt");
  EXPECT_EQ(t->url(), service.base_url() + "/api/v1/voice/transcribe");
  EXPECT_FALSE(t->style_prompt());
  auto outcome = run(*t);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->text, "olá");
  EXPECT_TRUE(outcome->segments.empty());
  ASSERT_TRUE(outcome->quota);
  EXPECT_EQ(*outcome->quota, (QuotaSnapshot{3, 100, 97, "2030-01-06T00:00:00Z"}));

  auto requests = service.peer().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer acct-token");
  // The boundary is the client's own choice, so only the text before it is compared.
  EXPECT_EQ(r.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(r.part_names(), (std::vector<std::string>{"audio", "language"}));
  EXPECT_EQ(r.parts[0].filename, "audio.wav");
  EXPECT_EQ(r.parts[0].content_type, "audio/wav");
  auto wav = duz::audio::encode_wav(samples);
  ASSERT_TRUE(wav);
  EXPECT_EQ(r.parts[0].data, std::string(wav->begin(), wav->end()));
  EXPECT_EQ(r.parts[1].data, "pt");
  EXPECT_EQ(r.parts[1].filename, "");
}

TEST_F(ManagedRoute, AutomaticLanguageSendsTheAudioOnly) {
  // An empty language stands for automatic detection, and the part is then left out instead of
  // being sent empty.
  ASSERT_TRUE(run(*transcriber("")));
  auto requests = service.peer().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].part_names(), (std::vector<std::string>{"audio"}));
}

TEST_F(ManagedRoute, StatusesBecomeTheSentencesForTheUser) {
  struct Case {
    int status;
    std::string body;
    std::string_view text;
    std::size_t bytes;
  };
  // A 402 counts as the limit reached only if its quota can be read. An empty body, a body without
  // a quota, a valid envelope followed by " x", and a used value of 1.5 all fall back to the
  // weekly-limit sentence. Statuses without a sentence of their own, 302 included, share the
  // general one.
  const Case cases[] = {
      {401, "{}", kSessionExpired, 34},
      {402, "", kWeeklyLimit, 54},
      {402, "{\"error\":\"limit\"}", kWeeklyLimit, 54},
      {402, duz::fakes::quota_envelope_body({}) + " x", kWeeklyLimit, 54},
      {402, "{\"quota\":{\"used\":1.5,\"limit\":2,\"remaining\":0,\"resetsAt\":\"r\"}}", kWeeklyLimit, 54},
      {413, "", kAudioTooLong, 42},
      {429, "", kTooManyRequests, 43},
      {403, "", kCouldNotTranscribe, 48},
      {404, "", kCouldNotTranscribe, 48},
      {500, "<html>oops</html>", kCouldNotTranscribe, 48},
      {503, "", kCouldNotTranscribe, 48},
      {302, "", kCouldNotTranscribe, 48},
  };
  auto t = transcriber();
  for (const auto& c : cases) {
    service.queue_transcribe(Reply::json(c.status, c.body));
    auto outcome = run(*t);
    ASSERT_FALSE(outcome) << c.status;
    EXPECT_FALSE(outcome.error().is_limit_reached()) << c.status << " " << c.body;
    EXPECT_EQ(outcome.error().text(), c.text) << c.status << " " << c.body;
    // Pins each sentence's length in bytes, so a change to the constant's length fails here even
    // though the comparison above would follow it.
    EXPECT_EQ(c.text.size(), c.bytes);
  }
}

TEST_F(ManagedRoute, PaymentRequiredWithAQuotaIsTheLimitReached) {
  auto t = transcriber();
  // The quota is passed on as sent: -20 is not raised to zero, and the timestamp stays text with
  // its +00:00 offset. The extra member does not make it unreadable.
  service.queue_transcribe(Reply::json(402, "{\"quota\":{\"used\":120,\"limit\":100,\"remaining\":-20,\"resetsAt\":"
                                            "\"2030-01-06T00:00:00+00:00\"},\"extra\":[1,2]}"));
  auto outcome = run(*t);
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(outcome.error().is_limit_reached());
  EXPECT_EQ(*outcome.error().quota(), (QuotaSnapshot{120, 100, -20, "2030-01-06T00:00:00+00:00"}));
  EXPECT_EQ(duz::json::dump(quota_json(*outcome.error().quota())),
            "{\"used\":120,\"limit\":100,\"remaining\":-20,\"resetsAt\":\"2030-01-06T00:00:00+00:00\"}");
}

TEST(ManagedAnswer, StrictReadingOfTheSuccessBody) {
  const std::string prefix = "Failed to parse managed transcription response: ";
  const std::string quota = "{\"used\":1,\"limit\":2,\"remaining\":1,\"resetsAt\":\"r\"}";
  struct Case {
    std::string body;
    std::string error;  // empty: readable
  };
  // Fields may come by name or, in an array, by position: text then quota, and used, limit,
  // remaining, resetsAt. Repeating a known field is an error, while duplicates inside an ignored
  // member are not. Numbers must be written as integers, so 1e2 is refused as 100.0 although it is
  // whole. 9223372036854775808 is 2^63, one more than an i64 can hold, and is reported as a bad
  // value, not a bad type.
  const Case cases[] = {
      {"{\"text\":\"oi\",\"quota\":" + quota + "}", ""},
      {" {\"quota\":" + quota + ",\"text\":\"oi\",\"other\":{\"a\":1,\"a\":2}}\n", ""},  // unlisted members ignored
      {"[\"oi\"," + quota + "]", ""},                                                     // the record as an array
      {"{\"text\":\"oi\",\"quota\":[1,2,1,\"r\"]}", ""},
      {"{\"text\":\"oi\"}", "missing field `quota`"},
      {"{\"text\":\"oi\",\"text\":\"again\",\"quota\":" + quota + "}", "duplicate field `text`"},
      {"{\"text\":\"oi\",\"quota\":{\"used\":1.5,\"limit\":2,\"remaining\":1,\"resetsAt\":\"r\"}}",
       "invalid type: floating point `1.5`, expected i64"},
      {"{\"text\":\"oi\",\"quota\":{\"used\":1e2,\"limit\":2,\"remaining\":1,\"resetsAt\":\"r\"}}",
       "invalid type: floating point `100.0`, expected i64"},
      {"{\"text\":\"oi\",\"quota\":{\"used\":9223372036854775808,\"limit\":2,\"remaining\":1,\"resetsAt\":\"r\"}}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"text\":\"oi\",\"quota\":{\"used\":1,\"used\":1,\"limit\":2,\"remaining\":1,\"resetsAt\":\"r\"}}",
       "duplicate field `used`"},
      {"{\"text\":5,\"quota\":" + quota + "}", "invalid type: integer `5`, expected a string"},
      {"\"oi\"", "invalid type: string \"oi\", expected struct OkResponse"},
      {"{\"text\":\"oi\",\"quota\":null}", "invalid type: null, expected struct QuotaSnapshot"},
      {"[\"oi\"]", "invalid length 1, expected struct OkResponse with 2 elements"},
  };
  for (const auto& c : cases) {
    auto ok = parse_managed_ok(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << c.body << " → " << ok.error();
      EXPECT_EQ(ok->text, "oi");
    } else {
      ASSERT_FALSE(ok) << c.body;
      EXPECT_EQ(ok.error(), prefix + c.error) << c.body;
    }
  }
  // Trailing text and an empty body are the reader's own faults.
  for (std::string body : {"{\"text\":\"oi\",\"quota\":" + quota + "} x", std::string()}) {
    auto ok = parse_managed_ok(body);
    ASSERT_FALSE(ok) << body;
    // Only the prefix is fixed here, and the size check makes sure that some reason follows it.
    EXPECT_EQ(ok.error().rfind(prefix, 0), 0u) << ok.error();
    EXPECT_GT(ok.error().size(), prefix.size());
  }
}

TEST_F(ManagedRoute, SuccessBodiesThatCannotBeRead) {
  auto t = transcriber();
  service.queue_transcribe(Reply::json(200, "{\"text\":\"oi\"}"));
  // Queued replies are used in order, so the first run gets the missing quota and the second the
  // broken body.
  service.queue_transcribe(Reply::cut_short(200, "{\"text\":\"oi\",", 500));
  auto missing = run(*t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to parse managed transcription response: missing field `quota`");
  // A body whose reading fails is read as the empty text.
  auto cut = run(*t);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text().rfind("Failed to parse managed transcription response: ", 0), 0u);
  // The start of the JSON did arrive, but the parser is given an empty string, hence an
  // end-of-input error and not one about a missing field.
  EXPECT_NE(cut.error().text().find("unexpected end of input"), std::string::npos) << cut.error().text();
}

TEST_F(ManagedRoute, TheBodyIsDecodedByItsCharset) {
  auto t = transcriber();
  // 0xE9 is é in ISO-8859-1 but not valid UTF-8 before a quote. Decoding therefore has to come
  // before JSON parsing, or the text would lose its last letter.
  service.queue_transcribe(Reply::text(
      200, "{\"text\":\"caf\xE9\",\"quota\":{\"used\":1,\"limit\":2,\"remaining\":1,\"resetsAt\":\"r\"}}",
      "application/json; charset=iso-8859-1"));
  auto outcome = run(*t);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->text, "café");
}

TEST_F(ManagedRoute, RequestsThatGetNoAnswer) {
  auto t = transcriber();
  service.queue_transcribe(Reply::dropped());
  auto dropped = run(*t);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text().rfind("Managed transcription request failed: ", 0), 0u) << dropped.error().text();

  std::string closed_base;
  {
    FakeManagedService gone;
    // The fake service is destroyed at the closing brace, which leaves an address where nothing
    // listens.
    closed_base = gone.base_url();
  }
  auto refused = ManagedTranscriber::create("acct-token", closed_base, "pt");
  // Creating a transcriber does not connect, so the dead address shows up only when the operation
  // runs.
  ASSERT_TRUE(refused);
  auto outcome = run(**refused);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text().rfind("Managed transcription request failed: ", 0), 0u);
  // The message reaches the user, so it must not contain the token.
  EXPECT_EQ(outcome.error().text().find("acct-token"), std::string::npos);
}

TEST_F(ManagedRoute, AbandoningTheOperation) {
  auto t = transcriber();
  service.set_transcribe(Reply::silent());
  auto op = t->transcribe(samples);
  // Taken before wait() starts on the other thread, so this thread can stop the operation without
  // touching op again.
  auto cancel = op.canceller();
  auto pending = std::async(std::launch::async, [&] { return op.wait(); });
  // Stopping earlier could cancel a request that was never sent, and the count of 1 below would
  // not hold.
  ASSERT_TRUE(service.peer().wait_for_requests(1));
  cancel.stop();
  ASSERT_TRUE(finishes(pending));
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Managed transcription request failed: request cancelled");

  // An operation that is never driven sends nothing.
  { auto unused = t->transcribe(samples); }
  EXPECT_EQ(service.peer().request_count(), 1u);
}

TEST_F(ManagedRoute, ATokenThatWouldBreakTheHeaderIsNeverSent) {
  // create() accepts this token and the refusal comes when the operation runs, unlike a bad
  // address, which create() itself rejects. The error names the problem without quoting the token.
  auto t = transcriber("pt", "tok\r\nX-Admin: yes");
  auto outcome = run(*t);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Managed transcription request failed: the account token contains a control character");
  EXPECT_EQ(service.peer().request_count(), 0u);
}

TEST_F(SharedClientTest, ManagedAddressMustBeHttpsUnlessLoopback) {
  auto plain = ManagedTranscriber::create("tok", "http://cloud.example.com", "pt");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "The managed service address must use https: http://cloud.example.com");
  auto secure = ManagedTranscriber::create("tok", "https://cloud.example.com", "");
  ASSERT_TRUE(secure);
  EXPECT_EQ((*secure)->url(), "https://cloud.example.com/api/v1/voice/transcribe");
  // The built-in address has to pass the same https rule as one given by a caller.
  EXPECT_EQ(std::string(managed_base_url()).rfind("https://", 0), 0u);
}
