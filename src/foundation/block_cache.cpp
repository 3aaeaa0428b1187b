// SPDX-License-Identifier: MIT
// The thread caches behind TakeCachedBlock() and GiveCachedBlock() (see
// block_cache.h).
//
// A block of class c is (c + 1) * kClassBytes long; its last pointer-sized
// word names the cache that made it, so the bytes a caller may use are the
// block less that word. The word is written once, when the block is made,
// and stays valid for ever, since caches are never destroyed.
#include "foundation/block_cache.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KQ_BLOCK_CACHE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KQ_BLOCK_CACHE_ASAN 1
#endif
#endif
#ifdef KQ_BLOCK_CACHE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kq {
namespace osal {
namespace {

constexpr std::size_t kClassBytes = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
constexpr std::size_t kClasses =
    kq_block_cache_limits::kLargestBlock / kClassBytes;
constexpr std::size_t kCacheLine = 64;

struct thread_cache;

struct free_block {
  free_block* next;
};

constexpr std::size_t ClassOf(std::size_t bytes) {
  return (bytes + sizeof(thread_cache*) - 1) / kClassBytes;
}
constexpr std::size_t BlockBytes(std::size_t size_class) {
  return (size_class + 1) * kClassBytes;
}
constexpr std::size_t Retained(std::size_t size_class) {
  return kq_block_cache_limits::kRetainedBytes / BlockBytes(size_class);
}

// Blocks are multiples of kClassBytes, so the last word is aligned.
thread_cache** OwnerOf(void* block, std::size_t size_class) {
  void* const word = static_cast<unsigned char*>(block) +
                     BlockBytes(size_class) - sizeof(thread_cache*);
  return static_cast<thread_cache**>(word);
}

// In a cache, only the list link and the owner stay addressable.
void PoisonCached(free_block* block, std::size_t size_class) {
#ifdef KQ_BLOCK_CACHE_ASAN
  ASAN_POISON_MEMORY_REGION(
      reinterpret_cast<unsigned char*>(block) + sizeof(free_block),
      BlockBytes(size_class) - sizeof(free_block) - sizeof(thread_cache*));
#else
  static_cast<void>(block);
  static_cast<void>(size_class);
#endif
}
void UnpoisonTaken(void* block, std::size_t size_class) {
#ifdef KQ_BLOCK_CACHE_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block,
                              BlockBytes(size_class) - sizeof(thread_cache*));
#else
  static_cast<void>(block);
  static_cast<void>(size_class);
#endif
}

// Written by any thread giving a block back; the owner takes it whole.
struct alignas(kCacheLine) return_stack {
  std::atomic<free_block*> head{nullptr};
};

struct thread_cache {
  // The owner's: its free lists and how many blocks of each class it made
  // and has not given back to the global allocator.
  free_block* local[kClasses] = {};
  std::size_t made[kClasses] = {};
  thread_cache* next_unowned = nullptr;  // under g_unowned_lock
  return_stack returned[kClasses];
};

std::mutex g_unowned_lock;
thread_cache* g_unowned = nullptr;  // caches of threads that have ended

thread_cache* TakeUnownedOrNew() {
  {
    const std::lock_guard<std::mutex> lock(g_unowned_lock);
    if (thread_cache* const cache = g_unowned) {
      g_unowned = cache->next_unowned;
      return cache;
    }
  }
  return new thread_cache;
}

void PutUnowned(thread_cache* cache) noexcept {
  const std::lock_guard<std::mutex> lock(g_unowned_lock);
  cache->next_unowned = g_unowned;
  g_unowned = cache;
}

// The calling thread's cache. At the thread's end it goes to the next
// thread that needs one, with everything in it: blocks still out will come
// home to it. A C++ thread_local rather than a pthread key, so that the C
// library keeps this code loaded until the destructor has run.
struct cache_owner {
  thread_cache* cache = nullptr;
  ~cache_owner();
};
thread_local cache_owner t_owner;
thread_local bool t_owner_ended = false;

cache_owner::~cache_owner() {
  t_owner_ended = true;
  if (cache != nullptr) PutUnowned(cache);
  cache = nullptr;
}

// The owner's list of @p size_class is empty: take what came home, give
// the global allocator what is over the limit, or make a new block.
__attribute__((noinline)) void* Refill(thread_cache* cache,
                                       std::size_t size_class) {
  free_block* chain = cache->returned[size_class].head.exchange(
      nullptr, std::memory_order_acquire);
  std::size_t& made = cache->made[size_class];
  while (chain != nullptr && made > Retained(size_class)) {
    free_block* const next = chain->next;
    UnpoisonTaken(chain, size_class);
    ::operator delete(chain);
    --made;
    chain = next;
  }
  if (chain != nullptr) {
    cache->local[size_class] = chain->next;
    UnpoisonTaken(chain, size_class);
    return chain;
  }
  void* const block = ::operator new(BlockBytes(size_class));
  *OwnerOf(block, size_class) = cache;
  ++made;
  return block;
}

inline void* TakeFrom(thread_cache* cache, std::size_t size_class) {
  free_block*& local = cache->local[size_class];
  if (free_block* const block = local) {
    local = block->next;
    UnpoisonTaken(block, size_class);
    return block;
  }
  return Refill(cache, size_class);
}

// The first take of a thread adopts a cache. A take on a thread whose cache
// has gone already (from a later thread_local destructor) borrows one for
// that take only.
__attribute__((noinline)) void* TakeWithoutCache(std::size_t size_class) {
  thread_cache* const cache = TakeUnownedOrNew();
  if (!t_owner_ended) {
    t_owner.cache = cache;
    return TakeFrom(cache, size_class);
  }
  struct give_back {
    thread_cache* cache;
    ~give_back() { PutUnowned(cache); }
  } const borrowed{cache};
  return TakeFrom(cache, size_class);
}

}  // namespace

void* TakeCachedBlock(std::size_t bytes) {
  const std::size_t size_class = ClassOf(bytes);
  if (size_class >= kClasses) return ::operator new(bytes);
  thread_cache* const cache = t_owner.cache;
  if (cache == nullptr) return TakeWithoutCache(size_class);
  return TakeFrom(cache, size_class);
}

void GiveCachedBlock(void* block, std::size_t bytes) noexcept {
  const std::size_t size_class = ClassOf(bytes);
  if (size_class >= kClasses) {
    ::operator delete(block);
    return;
  }
  std::atomic<free_block*>& head =
      (*OwnerOf(block, size_class))->returned[size_class].head;
  free_block* const freed = ::new (block) free_block;
  freed->next = head.load(std::memory_order_relaxed);
  PoisonCached(freed, size_class);
  while (!head.compare_exchange_weak(freed->next, freed,
                                     std::memory_order_release,
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace osal
}  // namespace kq
