#pragma once
// Helpers shared by the context tests: files of a folder and the policy hash of some bytes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace duz::context::testing {

// Every regular file under `root`, keyed "/" + its path in the folder.
std::map<std::string, std::vector<std::uint8_t>> read_tree(const std::string& root);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string csp_hash_of(const std::vector<std::uint8_t>& bytes);

// The sources of one directive of a policy text.
std::vector<std::string> directive_sources(const std::string& policy, const std::string& name);

}  // namespace duz::context::testing
