#pragma once
// A loopback release feed: a minisign signer on libsodium (keys and signatures in the forms
// the updater reads), and a TLS peer that serves the channel feed "/voice/latest.json" and the
// artefact "/artefact" for the platform "linux-" + the machine name.
#include <array>
#include <string>
#include <string_view>

#include "fakes/peers/http_peer.hpp"

namespace duz::fakes {

class MinisignSigner {
 public:
  MinisignSigner();  // a fresh key pair with a random key id
  // The Base64 of the public-key file.
  std::string public_key() const;
  // The Base64 of a ".minisig" file over `data`: "ED" (prehashed) or the legacy "Ed".
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;

 private:
  std::array<unsigned char, 8> id_{};
  std::array<unsigned char, 32> public_{};
  std::array<unsigned char, 64> secret_{};
};

std::string base64(std::string_view bytes);

inline constexpr const char* kFeedPath = "/voice/latest.json";
inline constexpr const char* kArtefactPath = "/artefact";

class FakeReleaseFeed {
 public:
  explicit FakeReleaseFeed(PeerOptions options = {.keep_alive = true, .tls_self_signed = false, .tls_trusted = true});

  FakeHttpPeer& peer() { return peer_; }
  const MinisignSigner& signer() const { return signer_; }
  std::string base_url() const { return peer_.base_url(); }

  // Offers `version` with the artefact `bytes`, signed with a trusted comment naming the
  // version (unless `trusted_comment` is given). `artefact_base`: the origin written into the
  // feed's url (the peer's own by default).
  void publish(std::string version, std::string bytes, std::string artefact_base = {},
               std::string trusted_comment = {});
  // The feed's body as it is served.
  std::string feed_body() const { return feed_; }
  void set_feed(std::string body);

 private:
  FakeHttpPeer peer_;
  MinisignSigner signer_;
  std::string feed_;
};

// The crash-report intake: answers POST "/api/<project>/envelope/" with 200 (or holds it).
class FakeCrashIntake {
 public:
  explicit FakeCrashIntake(std::string project = "42", bool silent = false);
  FakeHttpPeer& peer() { return peer_; }
  std::string path() const { return "/api/" + project_ + "/envelope/"; }
  // "https://<key>@127.0.0.1:<port>/<project>"
  std::string dsn(std::string_view key = "abc123") const;

 private:
  FakeHttpPeer peer_;
  std::string project_;
};

}  // namespace duz::fakes
