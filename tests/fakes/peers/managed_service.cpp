/*
 * Sets up a FakeHttpPeer with default replies for the upload and account routes, and builds their
 * JSON bodies. All three body builders share one quota object, so its field names are written
 * once.
 */
#include "fakes/peers/managed_service.hpp"

#include "util/json.hpp"

namespace duz::fakes {

namespace {
json::Json quota_value(const FakeQuota& q) {
  return json::Json{{"used", q.used}, {"limit", q.limit}, {"remaining", q.remaining}, {"resetsAt", q.resets_at}};
}
}  // namespace

std::string quota_json(const FakeQuota& quota) { return json::dump(quota_value(quota)); }

std::string managed_ok_body(std::string_view text, const FakeQuota& quota) {
  return json::dump(json::Json{{"text", std::string(text)}, {"quota", quota_value(quota)}});
}

std::string quota_envelope_body(const FakeQuota& quota) {
  return json::dump(json::Json{{"quota", quota_value(quota)}});
}

FakeManagedService::FakeManagedService(PeerOptions options) : peer_(options) {
  peer_.set_reply("POST", kManagedTranscribePath, Reply::json(200, managed_ok_body("olá")));
  peer_.set_reply("GET", kManagedMePath, Reply::json(200, "{}"));
}

std::vector<RecordedRequest> FakeManagedService::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a fresh copy, so moving entries out of it leaves the peer's own record
  // intact.
  for (auto& r : peer_.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace duz::fakes
