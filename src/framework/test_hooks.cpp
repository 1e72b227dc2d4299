/*
 * Keeps a process-wide table of named hooks behind a mutex.
 */
#include "framework/test_hooks.hpp"

#include <map>

#include "util/recovering_mutex.hpp"

namespace duz::framework {

namespace {
RecoveringMutex<std::map<std::string, TestHook, std::less<>>>& hooks() {
  // Built on first use, so a hook can be registered even during static initialisation.
  static RecoveringMutex<std::map<std::string, TestHook, std::less<>>> table{"test hooks"};
  return table;
}
}  // namespace

void register_test_hook(std::string name, TestHook hook) { (*hooks().lock_quiet())[std::move(name)] = std::move(hook); }

std::optional<TestHook> find_test_hook(std::string_view name) {
  auto table = hooks().lock_quiet();
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  // The caller gets a copy and runs it without holding the table's lock.
  return it->second;
}

void clear_test_hooks() { hooks().lock_quiet()->clear(); }

}  // namespace duz::framework
