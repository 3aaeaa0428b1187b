// SPDX-License-Identifier: MIT
// In a file of its own, also in unity builds (tests/CMakeLists.txt): defined
// next to their callers, GCC inlines these into the callers' new/delete
// pairs and then warns about malloc/free.
#include "support/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_fail_allocation_from{0};
}  // namespace

namespace kq_test {
void FailNextAllocationFrom(std::size_t min_size) {
  g_fail_allocation_from.store(min_size);
}
}  // namespace kq_test

void* operator new(std::size_t size) {
  const std::size_t limit = g_fail_allocation_from.load();
  if (limit != 0 && size >= limit) {
    g_fail_allocation_from.store(0);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
