/*
 * Reads minisign public keys and signature files and checks a download against them with
 * libsodium. The two parse functions unpack fixed binary layouts after Base64 decoding, and
 * verify_minisign takes their results along with the data and the expected version. Its checks
 * build on each other: the key id, the signature over the data, the global signature, and last the
 * version in the trusted comment, which counts only because the global signature covers that
 * comment.
 */
#include "account/minisign.hpp"

#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <sodium.h>

namespace duz::account {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string strip(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  return std::string(s);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

bool init_sodium() {
  // sodium_init returns 1 when the library was already started, so only a negative value is a
  // failure. It is called once here, and its outcome is kept for later calls.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::string base64_decode_text(std::string_view text, bool* ok) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium stops at a character it cannot read without
  // reporting an error, so success also requires end to reach the end of the text. Line breaks in
  // the text are skipped.
  int r = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                            &length, &end, sodium_base64_VARIANT_ORIGINAL);
  *ok = r == 0 && end == text.data() + text.size();
  out.resize(*ok ? length : 0);
  return out;
}

tl::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  if (!init_sodium()) return tl::unexpected(std::string("the signature library could not start"));
  std::string key_line = strip(text);
  bool ok = false;
  std::string file = base64_decode_text(key_line, &ok);
  // The text may hold the whole key file or just its key line. If the decoded bytes contain the
  // comment marker, the first non-empty line that is not the comment becomes the key line; a file
  // with no such line leaves it empty, which fails the size test below.
  if (ok && file.find(kUntrusted) != std::string::npos) {
    key_line.clear();
    for (const auto& line : lines_of(file)) {
      if (!line.empty() && line.rfind(kUntrusted, 0) != 0) {
        key_line = strip(line);
        break;
      }
    }
  }
  std::string raw = base64_decode_text(key_line, &ok);
  // 42 bytes: 2 for the algorithm, 8 for the key id from offset 2 and 32 for the key from offset
  // 10.
  if (!ok || raw.size() != 42) return tl::unexpected(std::string("the public key is not a minisign key"));
  if (raw[0] != 'E' || raw[1] != 'd') return tl::unexpected(std::string("the public key's algorithm is not Ed25519"));
  MinisignKey key;
  std::memcpy(key.id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

tl::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  if (!init_sodium()) return tl::unexpected(std::string("the signature library could not start"));
  bool ok = false;
  std::string file = base64_decode_text(strip(text), &ok);
  if (!ok) return tl::unexpected(std::string("the signature is not Base64"));
  auto lines = lines_of(file);
  // The four lines are, in order, the untrusted comment, the signature, the trusted comment and
  // the global signature.
  if (lines.size() < 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return tl::unexpected(std::string("the signature is not a minisign signature file"));
  }
  std::string sig = base64_decode_text(lines[1], &ok);
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!ok || sig.size() != 74) return tl::unexpected(std::string("the signature line is malformed"));
  MinisignSignature out;
  if (sig[0] == 'E' && sig[1] == 'D') {
    out.prehashed = true;
  } else if (sig[0] == 'E' && sig[1] == 'd') {
    out.prehashed = false;
  } else {
    return tl::unexpected(std::string("the signature's algorithm is not supported"));
  }
  std::memcpy(out.key_id.data(), sig.data() + 2, 8);
  std::memcpy(out.signature.data(), sig.data() + 10, 64);
  // Not trimmed, since the global signature covers these very bytes and a dropped space would make
  // it fail.
  out.trusted_comment = lines[2].substr(kTrusted.size());
  std::string global = base64_decode_text(lines[3], &ok);
  if (!ok || global.size() != 64) return tl::unexpected(std::string("the global signature is malformed"));
  std::memcpy(out.global_signature.data(), global.data(), 64);
  return out;
}

tl::expected<void, std::string> verify_minisign(std::string_view data, const MinisignKey& key,
                                                const MinisignSignature& signature, std::string_view version) {
  if (!init_sodium()) return tl::unexpected(std::string("the signature library could not start"));
  if (signature.key_id != key.id) return tl::unexpected(std::string("the signature was made with another key"));
  int verified;
  if (signature.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(),
                                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           key.key.data());
  }
  if (verified != 0) return tl::unexpected(std::string("the signature does not match the download"));
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), 64);
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return tl::unexpected(std::string("the signature's trusted comment does not verify"));
  }
  const std::string token = fmt::format("version:{}", version);
  std::istringstream words(signature.trusted_comment);
  std::string word;
  while (words >> word) {
    // Whole words are compared, so for version 0.1.6 the word "version:0.1.60" does not match.
    if (word == token) return {};
  }
  return tl::unexpected(fmt::format("the signature is not for version {}", version));
}

}  // namespace duz::account
