#pragma once
// Managed state by type: the application handle keeps one shared value per type, registered
// once and found by type from any thread. Absence is an ordinary answer of `try_get`; `get`
// treats it as a programming error and ends the process, since every record a caller asks
// for is registered before anything can ask.
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "util/recovering_mutex.hpp"

namespace duz::framework {

// Readable name of a type for fatal messages ("duz::core::AppState").
std::string type_name(const std::type_info& type);

// Ends the process: logs at Error and writes the message to standard error, then aborts.
[[noreturn]] void fatal_missing_state(const std::type_info& type);

class StateStore {
 public:
  StateStore() = default;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;
  StateStore(StateStore&& other) noexcept;
  StateStore& operator=(StateStore&& other) noexcept;

  // Registers `value` under T. A type that is already registered keeps its value: the new
  // one is dropped and false is answered.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    auto guard = entries_->lock_quiet();
    return guard->emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The value registered under T, or null.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    auto guard = entries_->lock_quiet();
    auto it = guard->find(std::type_index(typeid(T)));
    if (it == guard->end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The value registered under T; fatal when T was never registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    auto value = try_get<T>();
    if (!value) fatal_missing_state(typeid(T));
    return value;
  }

  template <typename T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

 private:
  using Map = std::unordered_map<std::type_index, std::shared_ptr<void>>;
  std::unique_ptr<RecoveringMutex<Map>> entries_ = std::make_unique<RecoveringMutex<Map>>("managed state");
};

}  // namespace duz::framework
