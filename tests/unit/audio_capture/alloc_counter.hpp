#pragma once
// Counts heap allocations made by the calling thread while a scope is armed.
#include <cstddef>

namespace duz::audio::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  std::size_t count() const;
};

}  // namespace duz::audio::testing
