/*
 * Fakes a transcription provider on a FakeHttpPeer, at the path its kind uses. The constructor
 * sets a standing successful answer; expect_key() puts a key check before it on the same route.
 */
#include "fakes/peers/providers.hpp"

#include "util/json.hpp"

namespace duz::fakes {

std::string_view transcription_path(ProviderKind kind) {
  return kind == ProviderKind::Groq ? "/openai/v1/audio/transcriptions" : "/v1/audio/transcriptions";
}

std::string verbose_body(std::string_view text, const std::vector<FakeSegment>& segments) {
  json::Json list = json::Json::array();
  for (const auto& s : segments) {
    list.push_back(json::Json{{"no_speech_prob", s.no_speech_prob},
                              {"avg_logprob", s.avg_logprob},
                              {"compression_ratio", s.compression_ratio}});
  }
  return json::dump(json::Json{{"text", std::string(text)}, {"segments", list}});
}

std::string provider_error_body(std::string_view message) {
  return json::dump(json::Json{{"error", json::Json{{"message", std::string(message)}}}});
}

FakeProvider::FakeProvider(ProviderKind kind, PeerOptions options) : kind_(kind), peer_(options) {
  set_answer(Reply::json(200, verbose_body("hello")));
}

std::string FakeProvider::endpoint() const { return peer_.base_url() + std::string(transcription_path(kind_)); }

// A later call replaces the earlier key, as a route holds one responder.
void FakeProvider::expect_key(std::string key) {
  peer_.set_responder("POST", std::string(transcription_path(kind_)),
                      [key = std::move(key)](const RecordedRequest& r) -> std::optional<Reply> {
                        std::string sent = r.header("Authorization").value_or("");
                        // The right key yields none, which lets the queued or standing reply
                        // answer.
                        if (sent == "Bearer " + key) return std::nullopt;
                        // "Bearer abc" is reported as "abc"; a header without that prefix is
                        // quoted whole, and a missing one as an empty string.
                        std::string given = sent.rfind("Bearer ", 0) == 0 ? sent.substr(7) : sent;
                        return Reply::json(401, provider_error_body("Incorrect API key provided: " + given));
                      });
}

}  // namespace duz::fakes
