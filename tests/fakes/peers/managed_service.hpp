#pragma once
// A loopback fake of the managed service: the transcription upload and the account endpoint,
// with the answer bodies the service writes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/peers/http_peer.hpp"

namespace duz::fakes {

inline constexpr const char* kManagedTranscribePath = "/api/v1/voice/transcribe";
inline constexpr const char* kManagedMePath = "/api/v1/me";

struct FakeQuota {
  std::int64_t used = 3;
  std::int64_t limit = 100;
  std::int64_t remaining = 97;
  std::string resets_at = "2030-01-06T00:00:00Z";
};

// {"used":..,"limit":..,"remaining":..,"resetsAt":".."}
std::string quota_json(const FakeQuota& quota);
// {"text":"..","quota":{..}}
std::string managed_ok_body(std::string_view text, const FakeQuota& quota = {});
// {"quota":{..}}
std::string quota_envelope_body(const FakeQuota& quota);

class FakeManagedService {
 public:
  // Answers the upload with managed_ok_body("olá") and the account endpoint with 200 "{}"
  // until told otherwise.
  explicit FakeManagedService(PeerOptions options = {});

  FakeHttpPeer& peer() { return peer_; }
  std::string base_url() const { return peer_.base_url(); }

  void queue_transcribe(Reply reply) { peer_.queue("POST", kManagedTranscribePath, std::move(reply)); }
  void set_transcribe(Reply reply) { peer_.set_reply("POST", kManagedTranscribePath, std::move(reply)); }
  void set_me(Reply reply) { peer_.set_reply("GET", kManagedMePath, std::move(reply)); }

  std::vector<RecordedRequest> requests_to(std::string_view path) const;

 private:
  FakeHttpPeer peer_;
};

}  // namespace duz::fakes
