#pragma once
// A mutex owning its value that survives a holder's failure: a guard released while an
// exception unwinds marks it poisoned, and the next lock at a named site logs
// "<name> (<site>): mutex poisoned, recovering" at Error and goes on with the value.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/log.hpp"

namespace duz {

template <typename T>
class RecoveringMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Whether the mutex was poisoned when this guard took it.
    bool was_poisoned() const { return was_poisoned_; }

   private:
    friend class RecoveringMutex;
    Guard(RecoveringMutex* owner, bool was_poisoned)
        : owner_(owner), lock_(owner->mutex_), uncaught_(std::uncaught_exceptions()), was_poisoned_(was_poisoned) {}
    RecoveringMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
    bool was_poisoned_ = false;
  };

  explicit RecoveringMutex(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}
  RecoveringMutex(const RecoveringMutex&) = delete;
  RecoveringMutex& operator=(const RecoveringMutex&) = delete;

  // A named lock site: logs at Error with `target` while the mutex is poisoned. An empty
  // site gives "<name>: mutex poisoned, recovering".
  Guard lock(std::string_view target, std::string_view site) {
    Guard guard(this, false);
    if (poisoned_.load()) {
      guard.was_poisoned_ = true;
      if (site.empty()) {
        DUZ_ERROR(target, "{}: mutex poisoned, recovering", name_);
      } else {
        DUZ_ERROR(target, "{} ({}): mutex poisoned, recovering", name_, site);
      }
    }
    return guard;
  }

  // An unnamed access that goes on silently with the value, poisoned or not.
  Guard lock_quiet() {
    Guard guard(this, false);
    guard.was_poisoned_ = poisoned_.load();
    return guard;
  }

  // An unnamed access that skips its work when the mutex is poisoned.
  std::optional<Guard> lock_unpoisoned() {
    Guard guard(this, false);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  bool is_poisoned() const { return poisoned_.load(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace duz
