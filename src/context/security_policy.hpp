#pragma once
// The pages' content security policy: the production policy every built program serves, the
// development variant for pages served by the local development server, and the step that adds
// a page's script and style hashes to a policy before it goes out as a response header.
#include <span>
#include <string>
#include <string_view>

#include "context/asset_table.hpp"

namespace duz::context {

// Origins the framework's page host uses; the policy names them.
inline constexpr std::string_view kAssetOrigin = "https://asset.localhost";
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

std::string production_policy();
std::string development_policy();

// `policy` with each script hash appended to script-src and each style hash to style-src (a
// directive that is missing is added at the end).
std::string policy_with_hashes(std::string_view policy, std::span<const CspHashEntry> hashes);

}  // namespace duz::context
