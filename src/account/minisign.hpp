#pragma once
// minisign signatures over Ed25519 (libsodium). The public key is the Base64 of the key file
// (its key line decodes to "Ed", the 8-byte key id and the 32-byte key); a signature is the
// Base64 of the ".minisig" file: "ED" (over the BLAKE2b-512 of the bytes) or the legacy "Ed"
// (over the bytes themselves), the same key id, and a global signature over the signature and
// the trusted comment.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace duz::account {

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

std::string base64_decode_text(std::string_view text, bool* ok);

// The Base64 of the key file, or its key line alone.
tl::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);
// The Base64 of the ".minisig" file.
tl::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Both signatures over `data` with `key`, and the trusted comment holding the token
// "version:<version>" (so that an older signed build cannot be offered as this version).
tl::expected<void, std::string> verify_minisign(std::string_view data, const MinisignKey& key,
                                                const MinisignSignature& signature, std::string_view version);

}  // namespace duz::account
