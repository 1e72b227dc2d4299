/*
 * Builds signed release offers and a crash intake that loopback peers serve to a program under
 * test. The signer makes one random key pair and key id when constructed, so a reader must take
 * the public key from the same feed object that signs. Publishing signs the artefact, writes the
 * signature and url into the feed JSON, then registers both replies on the peer. The crash intake
 * registers its one reply at construction and derives the DSN from the peer's port.
 */
#include "fakes/peers/release_feed.hpp"

#include <sys/utsname.h>

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace duz::fakes {

std::string base64(std::string_view bytes) {
  // The length libsodium reports includes the closing NUL, so the string is cut back to the text's
  // own length afterwards.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

MinisignSigner::MinisignSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(id_.data(), id_.size());
}

// The key blob is 42 bytes before encoding: 2 of algorithm tag, 8 of key id and 32 of key. The
// whole two-line file is then encoded again.
std::string MinisignSigner::public_key() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
  return base64("untrusted comment: minisign public key of the test feed\n" + base64(raw) + "\n");
}

std::string MinisignSigner::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t length = data.size();
  if (prehashed) {
    crypto_generichash(digest, sizeof digest, message, length, nullptr, 0);
    message = digest;
    // The digest buffer has the maximum BLAKE2b size, 64 bytes, and the signature then covers
    // those bytes instead of the data.
    length = sizeof digest;
  }
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, message, length, secret_.data());
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  line.append(reinterpret_cast<const char*>(signature), sizeof signature);
  // The second signature covers the first one's 64 bytes followed by the trusted comment, so
  // neither can be exchanged alone.
  std::string global_message(reinterpret_cast<const char*>(signature), sizeof signature);
  global_message += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_.data());
  std::string file = "untrusted comment: signature from the test feed\n" + base64(line) + "\ntrusted comment: " +
                     std::string(trusted_comment) + "\n" +
                     base64(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  return base64(file);
}

namespace {
std::string platform() {
  struct utsname name {};
  ::uname(&name);
  return std::string("linux-") + name.machine;
}
}  // namespace

FakeReleaseFeed::FakeReleaseFeed(PeerOptions options) : peer_(options) {}

void FakeReleaseFeed::publish(std::string version, std::string bytes, std::string artefact_base,
                              std::string trusted_comment) {
  if (trusted_comment.empty()) trusted_comment = "timestamp:1800000000 file:duzivuroveri version:" + version;
  if (artefact_base.empty()) artefact_base = base_url();
  // The signature is taken from the bytes here, before they are moved into the artefact reply
  // below.
  nlohmann::ordered_json feed = {
      {"version", version},
      {"platforms",
       {{platform(), {{"url", artefact_base + kArtefactPath}, {"signature", signer_.sign(bytes, trusted_comment)}}}}}};
  set_feed(feed.dump());
  peer_.set_reply("GET", kArtefactPath, Reply::text(200, std::move(bytes), "application/octet-stream"));
}

void FakeReleaseFeed::set_feed(std::string body) {
  // The copy must come before the body is moved into the reply.
  feed_ = body;
  peer_.set_reply("GET", kFeedPath, Reply::json(200, std::move(body)));
}

FakeCrashIntake::FakeCrashIntake(std::string project, bool silent)
    : peer_(PeerOptions{.keep_alive = true, .tls_self_signed = false, .tls_trusted = true}), project_(std::move(project)) {
  peer_.set_reply("POST", path(), silent ? Reply::silent() : Reply::json(200, R"({"id":"0"})"));
}

std::string FakeCrashIntake::dsn(std::string_view key) const {
  return "https://" + std::string(key) + "@127.0.0.1:" + std::to_string(peer_.port()) + "/" +
         project_;
}

}  // namespace duz::fakes
