#pragma once
// Named handlers that tests reach through the test bridge's "hook" request: a test-build
// switch registers one when the program is wired (for example a scripted desktop), and the
// bridge calls it with the request's "args". Process-wide; only the test build registers any.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace duz::framework {

using TestHook = std::function<tl::expected<json::Json, std::string>(const json::Json& args)>;

// Replaces a hook of the same name.
void register_test_hook(std::string name, TestHook hook);
std::optional<TestHook> find_test_hook(std::string_view name);
void clear_test_hooks();

}  // namespace duz::framework
