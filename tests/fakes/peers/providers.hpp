#pragma once
// Loopback fakes of the three providers' OpenAI-form transcription endpoints, with the verbose
// answer body they write and, optionally, the key check that answers 401 echoing the key sent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/peers/http_peer.hpp"

namespace duz::fakes {

enum class ProviderKind { OpenAi, Groq, Together };

// "/v1/audio/transcriptions", or "/openai/v1/audio/transcriptions" for Groq.
std::string_view transcription_path(ProviderKind kind);

struct FakeSegment {
  double no_speech_prob = 0.01;
  double avg_logprob = -0.2;
  double compression_ratio = 1.3;
};

// {"text":"..","segments":[{"no_speech_prob":..,"avg_logprob":..,"compression_ratio":..},..]}
std::string verbose_body(std::string_view text, const std::vector<FakeSegment>& segments = {FakeSegment{}});
// {"error":{"message":".."}}
std::string provider_error_body(std::string_view message);

class FakeProvider {
 public:
  // Answers with verbose_body("hello") until told otherwise.
  explicit FakeProvider(ProviderKind kind = ProviderKind::OpenAi, PeerOptions options = {});

  FakeHttpPeer& peer() { return peer_; }
  ProviderKind kind() const { return kind_; }
  std::string base_url() const { return peer_.base_url(); }
  std::string endpoint() const;  // the full transcription URL

  void queue(Reply reply) { peer_.queue("POST", std::string(transcription_path(kind_)), std::move(reply)); }
  void set_answer(Reply reply) { peer_.set_reply("POST", std::string(transcription_path(kind_)), std::move(reply)); }
  // Requests whose bearer key differs get 401 {"error":{"message":"Incorrect API key provided: <key>"}}.
  void expect_key(std::string key);

 private:
  ProviderKind kind_;
  FakeHttpPeer peer_;
};

}  // namespace duz::fakes
