// SPDX-License-Identifier: MIT
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kq_test {
namespace {

std::atomic<std::size_t> g_count{0};
thread_local bool t_counting = false;

void* CountedMalloc(std::size_t size) {
  if (t_counting) g_count.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void CountAllocationsOnThisThread(bool on) { t_counting = on; }
std::size_t CountedAllocations() { return g_count.load(); }
void ResetCountedAllocations() { g_count.store(0); }

}  // namespace kq_test

void* operator new(std::size_t size) {
  if (void* p = kq_test::CountedMalloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = kq_test::CountedMalloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return kq_test::CountedMalloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return kq_test::CountedMalloc(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
