// SPDX-License-Identifier: MIT
// In a file of its own, also in unity builds (tests/CMakeLists.txt): defined
// next to their callers, GCC inlines these replacements into the callers'
// new/delete pairs and then warns about malloc/free.
#include "support/alloc_counter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace kq_test {
namespace {

// Threads take the slots in turn and share one only beyond kSlots live
// threads that counted.
constexpr unsigned kSlots = 64;
// The sizes of a slot's last kSizes allocations, for a failure's message.
constexpr unsigned kSizes = 8;
struct alignas(64) count_slot {
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> sizes[kSizes] = {};
};
count_slot g_slots[kSlots];
std::atomic<unsigned> g_next_slot{0};
std::atomic<bool> g_every_thread{false};
// Plain thread_locals need no construction, so operator new may use them on
// any thread at any time.
thread_local bool t_counting = false;
thread_local int t_slot = -1;

void CountOne(std::size_t size) {
  if (!t_counting && !g_every_thread.load(std::memory_order_relaxed)) return;
  if (t_slot < 0) t_slot = static_cast<int>(g_next_slot.fetch_add(1) % kSlots);
  count_slot& slot = g_slots[t_slot];
  const std::size_t n = slot.count.fetch_add(1, std::memory_order_relaxed);
  slot.sizes[n % kSizes].store(size, std::memory_order_relaxed);
}

}  // namespace

void CountAllocationsOnThisThread(bool on) { t_counting = on; }

void CountAllocationsOnEveryThread(bool on) { g_every_thread.store(on); }

std::size_t CountedAllocations() {
  std::size_t total = 0;
  for (const count_slot& slot : g_slots)
    total += slot.count.load(std::memory_order_relaxed);
  return total;
}

void ResetCountedAllocations() {
  for (count_slot& slot : g_slots) slot.count.store(0);
}

std::string CountedSizes() {
  std::string sizes;
  for (const count_slot& slot : g_slots) {
    const std::size_t count = slot.count.load(std::memory_order_relaxed);
    const std::size_t first = count > kSizes ? count - kSizes : 0;
    for (std::size_t n = first; n < count; ++n) {
      if (!sizes.empty()) sizes += ' ';
      sizes += std::to_string(
          slot.sizes[n % kSizes].load(std::memory_order_relaxed));
    }
  }
  return sizes.empty() ? "none" : sizes;
}

}  // namespace kq_test

namespace {

void* CountedAllocate(std::size_t size) {
  kq_test::CountOne(size);
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* CountedAllocateAligned(std::size_t size, std::align_val_t align) {
  kq_test::CountOne(size);
  const std::size_t alignment = static_cast<std::size_t>(align);
  const std::size_t rounded =
      (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  if (void* p = std::aligned_alloc(alignment, rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return CountedAllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return CountedAllocateAligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
