/*
 * Works out what the context tests expect from the files themselves, with libsodium for the hash,
 * so that the code under test is not compared with its own results.
 */
#include "test_support.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sodium.h>

namespace duz::context::testing {

std::map<std::string, std::vector<std::uint8_t>> read_tree(const std::string& root) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // `generic_string` writes forward slashes on every platform, as the request paths do.
    out["/" + std::filesystem::relative(e.path(), root).generic_string()] = std::move(bytes);
  }
  return out;
}

std::string csp_hash_of(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // The length includes the closing zero: 32 bytes give 44 characters and the zero.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::vector<std::string> directive_sources(const std::string& policy, const std::string& name) {
  std::stringstream directives(policy);
  std::string part;
  while (std::getline(directives, part, ';')) {
    std::stringstream words(part);
    std::string word;
    words >> word;
    // The first directive of that name is the one returned.
    if (word != name) continue;
    std::vector<std::string> sources;
    while (words >> word) sources.push_back(word);
    return sources;
  }
  // An absent directive and one without sources look the same to the caller.
  return {};
}

}  // namespace duz::context::testing
