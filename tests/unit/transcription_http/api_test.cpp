/*
 * Exercises the cloud transcription client against a fake provider: the parts of the request, the
 * text of each kind of failure, the hiding of the key, and the strict reading of answers. The
 * ProviderRoute tests create a transcriber for the fake's endpoint, queue a scripted reply where
 * the default one will not do, transcribe and wait, then look at the outcome or at the requests
 * the fake recorded. A reply has to be queued before the call that should receive it.
 * ProviderAnswer passes bodies directly to the parser, without a network.
 */
#include "transcription/api.hpp"

#include <gtest/gtest.h>

#include "fakes/peers/providers.hpp"
#include "support.hpp"
#include "transcription/prompts.hpp"

using namespace duz::transcription;
using duz::fakes::FakeProvider;
using duz::fakes::ProviderKind;
using duz::fakes::Reply;
using duz::transcription::test::SharedClientTest;
using duz::transcription::test::utterance;

namespace {

// Holds one fake provider and one set of samples per test, so recorded requests and queued replies
// do not carry over from one test to the next.
class ProviderRoute : public SharedClientTest {
 protected:
  // Points at the fixture's provider unless a target is given. The model is fixed, as the request
  // test compares it with the part that was sent.
  std::shared_ptr<ApiTranscriber> transcriber(std::string key = "sk-abc123", std::string language = "pt",
                                              const FakeProvider* target = nullptr) {
    const FakeProvider& p = target != nullptr ? *target : provider;
    auto t = ApiTranscriber::create(std::move(key), std::move(language), "whisper-large-v3-turbo", p.endpoint());
    // The text after << is evaluated only when the check fails, so error() is not read from a
    // successful result.
    EXPECT_TRUE(t) << t.error();
    return t ? *t : nullptr;
  }
  // Returns the error text of a transcription that is meant to fail. If it succeeds, the failure
  // is recorded and a marker is returned, so the caller's comparison fails as well and shows why.
  std::string failure(const Transcriber& t) {
    auto outcome = t.transcribe(samples).wait();
    EXPECT_FALSE(outcome);
    return outcome ? std::string("(succeeded)") : outcome.error().text();
  }

  FakeProvider provider;
  std::vector<float> samples = utterance(0.5);
};

}  // namespace

TEST_F(ProviderRoute, PartsInOrderWithLanguageAndPrompt) {
  for (auto kind : {ProviderKind::OpenAi, ProviderKind::Groq, ProviderKind::Together}) {
    // A fresh fake for each kind, so exactly one request is expected in its record.
    FakeProvider p(kind);
    auto t = transcriber("sk-abc123", "pt", &p);
    EXPECT_TRUE(t->style_prompt());
    auto outcome = t->transcribe(samples).wait();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->text, "hello");
    EXPECT_FALSE(outcome->quota);

    auto requests = p.peer().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.path, duz::fakes::transcription_path(kind));
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer sk-abc123");
    // Has to stop the test on a mismatch, because the lines below index the six parts by position.
    ASSERT_EQ(r.part_names(),
              (std::vector<std::string>{"file", "model", "response_format", "temperature", "language", "prompt"}));
    EXPECT_EQ(r.parts[0].filename, "audio.wav");
    EXPECT_EQ(r.parts[0].content_type, "audio/wav");
    EXPECT_EQ(r.parts[0].data.substr(0, 4), "RIFF");
    // A WAV header of 44 bytes followed by two bytes for each sample: 100 samples would give 244
    // bytes.
    EXPECT_EQ(r.parts[0].data.size(), 44u + samples.size() * 2);
    EXPECT_EQ(r.parts[1].data, "whisper-large-v3-turbo");
    EXPECT_EQ(r.parts[2].data, "verbose_json");
    EXPECT_EQ(r.parts[3].data, "0");
    EXPECT_EQ(r.parts[4].data, "pt");
    EXPECT_EQ(r.parts[5].data, std::string(*style_prompt_for_language("pt")));
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" check.
    EXPECT_EQ(r.parts[5].data.rfind("Olá, tudo bem?", 0), 0u);
  }
}

TEST_F(ProviderRoute, LanguagesWithoutAPrompt) {
  // An empty language leaves out both the language part and the prompt. "nl" below is sent as a
  // language but has no prompt, so it drops only the last part.
  auto automatic = transcriber("sk-abc123", "");
  EXPECT_FALSE(automatic->style_prompt());
  ASSERT_TRUE(automatic->transcribe(samples).wait());
  auto other = transcriber("sk-abc123", "nl");
  EXPECT_FALSE(other->style_prompt());
  ASSERT_TRUE(other->transcribe(samples).wait());

  // Each call was waited for before the next one started, so the record is in the order of the
  // calls.
  auto requests = provider.peer().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].part_names(), (std::vector<std::string>{"file", "model", "response_format", "temperature"}));
  EXPECT_EQ(requests[1].part_names(),
            (std::vector<std::string>{"file", "model", "response_format", "temperature", "language"}));
}

TEST_F(ProviderRoute, AnEmptyKeySendsNothing) {
  // The failure is reported through the outcome like any other, but the request count below shows
  // that the provider was not contacted.
  EXPECT_EQ(failure(*transcriber("")), kApiKeyMissing);
  EXPECT_EQ(provider.peer().request_count(), 0u);
}

TEST_F(ProviderRoute, FailedAnswersCarryStatusAndRedactedDetail) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string text;
  };
  const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  // The detail is error.message when the whole body is JSON and that member is text; otherwise it
  // is the body as received. So a message of 7, an "error" that is plain text, and valid JSON
  // followed by " trailing" are all quoted in full. An empty body leaves nothing after the colon.
  // The body is decoded by the charset of its content type, which turns the latin1 byte 0xE9 into
  // "é".
  const Case cases[] = {
      {401, "{\"error\":{\"message\":\"bad key sk-abc123\"}}", "application/json",
       "Transcription API error (401 Unauthorized): bad key [REDACTED]"},
      {500, html, "text/html", "Transcription API error (500 Internal Server Error): " + html},
      {599, "{\"error\":{\"message\":\"odd\"}}", "application/json", "Transcription API error (599 <unknown status code>): odd"},
      {503, "", "", "Transcription API error (503 Service Unavailable): "},
      {429, "{\"error\":\"slow down\"}", "application/json",
       "Transcription API error (429 Too Many Requests): {\"error\":\"slow down\"}"},
      {400, "{\"error\":{\"message\":7}}", "application/json",
       "Transcription API error (400 Bad Request): {\"error\":{\"message\":7}}"},
      {400, "{\"error\":{\"message\":\"x\"}} trailing", "application/json",
       "Transcription API error (400 Bad Request): {\"error\":{\"message\":\"x\"}} trailing"},
      // Anything else that looks like a credential goes too, not only the key in use.
      {403, "{\"error\":{\"message\":\"token gsk_zzzzzz rejected\"}}", "application/json",
       "Transcription API error (403 Forbidden): token [REDACTED] rejected"},
      {400, "{\"error\":{\"message\":\"caf\xE9\"}}", "application/json; charset=latin1",
       "Transcription API error (400 Bad Request): café"},
  };
  // One transcriber serves all rows, which also shows that it stays usable after a failed answer.
  auto t = transcriber("sk-abc123");
  for (const auto& c : cases) {
    provider.queue(Reply::text(c.status, c.body, c.content_type));
    EXPECT_EQ(failure(*t), c.text) << c.status << " " << c.body;
  }
}

TEST_F(ProviderRoute, TheVerbatimKeyIsHiddenInEveryErrorText) {
  // A key that no credential pattern recognises is still replaced wherever it is repeated.
  const std::string key = "plainKEY42value";
  auto t = transcriber(key);

  provider.queue(Reply::json(401, "{\"error\":{\"message\":\"Incorrect API key provided: plainKEY42value.\"}}"));
  EXPECT_EQ(failure(*t), "Transcription API error (401 Unauthorized): Incorrect API key provided: [REDACTED].");

  // The reader's description quotes what it read last.
  provider.queue(Reply::json(200, "\"plainKEY42value"));
  // The wording of the reader is left open; only the fixed prefix, the absence of the key and the
  // presence of the replacement are checked.
  std::string parse = failure(*t);
  EXPECT_EQ(parse.rfind("Failed to parse API response: ", 0), 0u) << parse;
  EXPECT_EQ(parse.find(key), std::string::npos) << parse;
  EXPECT_NE(parse.find("[REDACTED]"), std::string::npos) << parse;

  // Two keys with nothing between them are replaced one by one, giving two markers.
  EXPECT_EQ(scrub_secrets("API request failed: x plainKEY42valueplainKEY42value y", key),
            "API request failed: x [REDACTED][REDACTED] y");
  // An empty key must not match anywhere; the general pattern for bearer tokens still applies.
  EXPECT_EQ(scrub_secrets("Bearer abc", ""), "Bearer [REDACTED]");
}

TEST_F(ProviderRoute, AKeyThatAlsoSpellsAWordOfTheFixedTextLeavesThatTextWhole) {
  // Only what the client or the reader described is searched for the key.
  auto t = transcriber("API");
  provider.queue(Reply::json(200, "\"API"));
  const std::string parse = failure(*t);
  const std::string prefix = "Failed to parse API response: ";
  ASSERT_EQ(parse.rfind(prefix, 0), 0u) << parse;
  // Starts after the prefix, so that the "API" inside it is not taken for a leaked key.
  EXPECT_EQ(parse.find("API", prefix.size()), std::string::npos) << parse;
  EXPECT_NE(parse.find("[REDACTED]"), std::string::npos) << parse;

  std::string closed;
  {
    // The fake is destroyed at the end of this block, leaving an endpoint on which it no longer
    // answers.
    FakeProvider gone;
    closed = gone.endpoint();
  }
  auto refused = ApiTranscriber::create("API", "pt", "whisper-1", closed);
  ASSERT_TRUE(refused);
  const std::string sent = failure(**refused);
  // If the finished message were searched for the key, this prefix would begin with "[REDACTED]"
  // instead.
  EXPECT_EQ(sent.rfind("API request failed: ", 0), 0u) << sent;
}

TEST_F(ProviderRoute, RequestsThatGetNoAnswer) {
  std::string closed;
  {
    // Lives only long enough to supply an address that nobody serves afterwards.
    FakeProvider gone;
    closed = gone.endpoint();
  }
  auto t = ApiTranscriber::create("sk-abc123", "pt", "whisper-1", closed);
  ASSERT_TRUE(t);
  std::string refused = failure(**t);
  EXPECT_EQ(refused.rfind("API request failed: ", 0), 0u) << refused;

  // The status line arrives but the body breaks off. This is reported as an unreadable answer, not
  // as a failed request, because the provider had already begun to reply.
  provider.queue(Reply::cut_short(200, "{\"text\":", 400));
  std::string cut = failure(*transcriber());
  EXPECT_EQ(cut.rfind("Failed to parse API response: ", 0), 0u) << cut;
}

TEST_F(ProviderRoute, AKeyThatWouldBreakTheHeaderIsNeverSent) {
  // A line break in the key would end the Authorization header early, so the key is refused before
  // anything is sent. The message names the problem without quoting the key.
  EXPECT_EQ(failure(*transcriber("sk-abc\n123")), "API request failed: the API key contains a control character");
  EXPECT_EQ(provider.peer().request_count(), 0u);
}

TEST(ProviderAnswer, SegmentsAndStrictReading) {
  struct Case {
    std::string body;
    std::size_t segments;
    std::string error;  // empty: readable
  };
  // An answer may be an object or an array of text and segments, and a segment may be either as
  // well. Segments may be left out, but an explicit null is an error, and so is a null or text
  // where a number belongs. Unknown members such as "language" are ignored, while a repeated known
  // one is refused. In the array form, "[[0.1,-0.5,1.2],[]]" counts as two segments, the second
  // without values.
  const Case cases[] = {
      {"{\"text\":\"hi\"}", 0, ""},
      {"{\"text\":\"hi\",\"segments\":[]}", 0, ""},
      {"{\"text\":\"hi\",\"segments\":[{\"no_speech_prob\":0.5,\"compression_ratio\":2}],\"language\":\"en\"}", 1, ""},
      {"[\"hi\"]", 0, ""},
      {"[\"hi\",[[0.1,-0.5,1.2],[]]]", 2, ""},
      {"{\"text\":\"hi\",\"segments\":null}", 0, "invalid type: null, expected a sequence"},
      {"{\"text\":\"hi\",\"segments\":{}}", 0, "invalid type: map, expected a sequence"},
      {"{\"text\":\"hi\",\"segments\":[{\"avg_logprob\":null}]}", 0, "invalid type: null, expected f32"},
      {"{\"text\":\"hi\",\"segments\":[{\"avg_logprob\":\"-1\"}]}", 0, "invalid type: string \"-1\", expected f32"},
      {"{\"text\":\"hi\",\"segments\":[5]}", 0, "invalid type: integer `5`, expected struct SegmentConfidence"},
      {"{\"text\":\"hi\",\"segments\":[{\"avg_logprob\":1,\"avg_logprob\":2}]}", 0, "duplicate field `avg_logprob`"},
      {"{\"segments\":[]}", 0, "missing field `text`"},
      {"{\"text\":\"a\",\"text\":\"b\"}", 0, "duplicate field `text`"},
      {"[]", 0, "invalid length 0, expected struct WhisperResponse with 2 elements"},
      {"true", 0, "invalid type: boolean `true`, expected struct WhisperResponse"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_whisper_response(c.body);
    // An empty error marks a readable row; the segment count is compared only for those.
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.body << " → " << parsed.error();
      EXPECT_EQ(parsed->text, "hi");
      EXPECT_EQ(parsed->segments.size(), c.segments) << c.body;
    } else {
      ASSERT_FALSE(parsed) << c.body;
      EXPECT_EQ(parsed.error(), c.error) << c.body;
    }
  }
  auto partial = parse_whisper_response("{\"text\":\"hi\",\"segments\":[{\"no_speech_prob\":0.5,\"compression_ratio\":2}]}");
  ASSERT_TRUE(partial);
  // The member that was left out, avg_logprob, reads as 0 while the other two keep their values.
  EXPECT_EQ(partial->segments[0], (SegmentConfidence{0.5f, 0.0f, 2.0f}));
  auto arrays = parse_whisper_response("[\"hi\",[[0.1,-0.5,1.2]]]");
  ASSERT_TRUE(arrays);
  // By position the order is no_speech_prob, avg_logprob, compression_ratio.
  EXPECT_EQ(arrays->segments[0], (SegmentConfidence{0.1f, -0.5f, 1.2f}));
}

TEST_F(ProviderRoute, SegmentsComeBackWithTheText) {
  provider.queue(Reply::json(200, duz::fakes::verbose_body("olá mundo", {{0.7, -1.2, 1.1}, {0.01, -0.1, 2.5}})));
  auto outcome = transcriber()->transcribe(samples).wait();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->text, "olá mundo");
  ASSERT_EQ(outcome->segments.size(), 2u);
  EXPECT_EQ(outcome->segments[0], (SegmentConfidence{0.7f, -1.2f, 1.1f}));
  // The numbers are held as floats but must be written in short form: 0.7f widened to double would
  // otherwise print as about 0.69999999. A missing quota is written as null, not left out.
  EXPECT_EQ(duz::json::dump(result_json(*outcome)),
            "{\"text\":\"olá mundo\",\"segments\":[{\"no_speech_prob\":0.7,\"avg_logprob\":-1.2,\"compression_ratio\":"
            "1.1},{\"no_speech_prob\":0.01,\"avg_logprob\":-0.1,\"compression_ratio\":2.5}],\"quota\":null}");
}

TEST_F(ProviderRoute, TheKeyCheckingFakeEchoesAWrongKey) {
  // From here on the fake checks the key and repeats a wrong one in its 401 answer, as the
  // expected text below shows with the key replaced.
  provider.expect_key("sk-right-key");
  EXPECT_EQ(failure(*transcriber("sk-wrong-key")),
            "Transcription API error (401 Unauthorized): Incorrect API key provided: [REDACTED]");
  EXPECT_TRUE(transcriber("sk-right-key")->transcribe(samples).wait());
}
