/*
 * Replaces the global allocation operators, so that while an AllocationCounter lives, each new on
 * its thread is counted. The flag and count are thread-local, so allocations on other threads stay
 * out of the result.
 */
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool g_armed = false;
thread_local std::size_t g_count = 0;

void* counted_alloc(std::size_t size) {
  if (g_armed) ++g_count;
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace duz::audio::testing {
AllocationCounter::AllocationCounter() {
  // Each counter restarts the thread's shared count, so counters cannot be nested.
  g_count = 0;
  g_armed = true;
}
AllocationCounter::~AllocationCounter() { g_armed = false; }
std::size_t AllocationCounter::count() const { return g_count; }
}  // namespace duz::audio::testing
