// SPDX-License-Identifier: MIT
// The thread caches behind TakeCachedBlock() and GiveCachedBlock() (see
// block_cache.h).
//
// A block of class c is (c + 1) * kClassBytes long; its last pointer-sized
// word names the cache that made it, so the bytes a caller may use are the
// block less that word. The word is written once, when the block is made,
// and stays valid for ever, since caches are never destroyed.
//
// Per class, a cache counts the blocks it has made and not freed yet
// (`made`: out, on the owner's list or on the return stack). A block that
// comes home while the count is over the class's limit is freed and the
// count goes down; otherwise it is kept. Every block a cache holds was kept
// while the count, which counted it and every other block the cache held at
// that moment, was within the limit: so the cache never holds more than the
// limit, whoever gives back and whatever the owner does meanwhile. The
// decision of a giver on another thread is a sequentially consistent load,
// ordered with the owner's increments (sequentially consistent too), so
// that it never misses a block made before it; the owner's own loads see
// its increments anyway. A thread's end frees what its cache holds and adds
// kClosed to every count, so that every block that comes home later is
// freed, until a later thread adopts the cache and takes kClosed off again.
#include "foundation/block_cache.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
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

// Blocks of each class that a cache holds at most: a table, so that no
// path divides (32-bit ARM has no divide instruction in its baseline).
constexpr std::array<std::size_t, kClasses> RetainedTable() {
  std::array<std::size_t, kClasses> table{};
  for (std::size_t c = 0; c < kClasses; ++c) {
    table[c] = kq_block_cache_limits::kRetainedBytes / BlockBytes(c);
  }
  return table;
}
constexpr std::array<std::size_t, kClasses> kRetained = RetainedTable();

// Added to the counts of a cache whose thread has ended: above every limit
// plus every number of blocks that can exist.
constexpr std::size_t kClosed = std::numeric_limits<std::size_t>::max() / 2;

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

// Frees a chain of cached blocks; returns how many there were.
std::size_t FreeChain(free_block* chain, std::size_t size_class) noexcept {
  std::size_t freed = 0;
  while (chain != nullptr) {
    free_block* const next = chain->next;
    UnpoisonTaken(chain, size_class);
    ::operator delete(chain);
    chain = next;
    ++freed;
  }
  return freed;
}

// One class of a cache, on a cache line of its own: what every thread
// giving a block back reads and writes.
struct alignas(kCacheLine) class_state {
  // Pushed by any thread giving a block back; the owner takes it whole.
  std::atomic<free_block*> returned{nullptr};
  // Blocks made and not freed yet; kClosed added while no thread owns the
  // cache.
  std::atomic<std::size_t> made{0};
};

struct thread_cache {
  thread_cache() = default;
  // A cache that keeps nothing: every block given back to it is freed.
  struct closed_tag {};
  explicit thread_cache(closed_tag) {
    for (class_state& state : classes) state.made.store(kClosed);
  }

  // On the owner's thread at its end: frees what the cache holds and makes
  // givers free the blocks still out. A block that a giver decided to keep
  // just before stays on the return stack until a thread adopts the cache.
  void Close() noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
      class_state& state = classes[c];
      state.made.fetch_add(kClosed);
      std::size_t freed = FreeChain(local[c], c);
      local[c] = nullptr;
      // Acquire: the pushed blocks' links, and the writes of their last
      // users, before they are freed here.
      freed += FreeChain(
          state.returned.exchange(nullptr, std::memory_order_acquire), c);
      state.made.fetch_sub(freed, std::memory_order_relaxed);
    }
  }
  // For the thread that adopts the cache (under g_unowned_lock).
  void Open() noexcept {
    for (class_state& state : classes) state.made.fetch_sub(kClosed);
  }

  free_block* local[kClasses] = {};      // the owner's lists
  thread_cache* next_unowned = nullptr;  // under g_unowned_lock
  class_state classes[kClasses];
};
// The record's size that block_cache.h states.
static_assert(sizeof(thread_cache) <= (sizeof(void*) == 4 ? 2304 : 1280),
              "a cache record is 1.25 KiB (2.25 KiB on 32-bit targets)");

std::mutex g_unowned_lock;
thread_cache* g_unowned = nullptr;  // caches of threads that have ended

thread_cache* TakeUnownedOrNew() {
  {
    const std::lock_guard<std::mutex> lock(g_unowned_lock);
    if (thread_cache* const cache = g_unowned) {
      g_unowned = cache->next_unowned;
      cache->Open();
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

// The owner of blocks taken on a thread whose cache has gone: closed for
// ever, and trivially destructible, so it outlives every block.
thread_cache* ClosedCache() {
  static thread_cache closed{thread_cache::closed_tag{}};
  return &closed;
}

// The calling thread's cache. At the thread's end it is closed (its blocks
// freed) and kept for the next thread that needs one. A C++ thread_local
// rather than a pthread key, so that the C library keeps this code loaded
// until the destructor has run.
struct cache_owner {
  thread_cache* cache = nullptr;
  ~cache_owner();
};
thread_local cache_owner t_owner;
thread_local bool t_owner_ended = false;

cache_owner::~cache_owner() {
  t_owner_ended = true;
  if (cache != nullptr) {
    cache->Close();
    PutUnowned(cache);
  }
  cache = nullptr;
}

void* NewBlock(thread_cache* cache, std::size_t size_class) {
  void* const block = ::operator new(BlockBytes(size_class));
  *OwnerOf(block, size_class) = cache;
  // Counted before the block can reach any giver.
  cache->classes[size_class].made.fetch_add(1);
  return block;
}

// Frees a block that came home over its class's limit.
void FreeSurplus(thread_cache* owner, std::size_t size_class,
                 void* block) noexcept {
  ::operator delete(block);
  owner->classes[size_class].made.fetch_sub(1, std::memory_order_relaxed);
}

// The owner's list of @p size_class is empty: take what came home, or make
// a new block.
__attribute__((noinline)) void* Refill(thread_cache* cache,
                                       std::size_t size_class) {
  free_block* const chain = cache->classes[size_class].returned.exchange(
      nullptr, std::memory_order_acquire);
  if (chain == nullptr) return NewBlock(cache, size_class);
  cache->local[size_class] = chain->next;
  UnpoisonTaken(chain, size_class);
  return chain;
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
// has gone already (from a later thread_local destructor) gets a block that
// no cache keeps.
__attribute__((noinline)) void* TakeWithoutCache(std::size_t size_class) {
  if (t_owner_ended) return NewBlock(ClosedCache(), size_class);
  thread_cache* const cache = TakeUnownedOrNew();
  t_owner.cache = cache;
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
  thread_cache* const owner = *OwnerOf(block, size_class);
  class_state& state = owner->classes[size_class];
  if (owner == t_owner.cache) {
    // Home already: the owner's own list, unless the cache is over its
    // limit. Only this thread makes blocks of this cache, so a relaxed load
    // sees every one.
    if (state.made.load(std::memory_order_relaxed) > kRetained[size_class]) {
      FreeSurplus(owner, size_class, block);
      return;
    }
    free_block* const freed = ::new (block) free_block;
    freed->next = owner->local[size_class];
    owner->local[size_class] = freed;
    PoisonCached(freed, size_class);
    return;
  }
  if (state.made.load() > kRetained[size_class]) {
    FreeSurplus(owner, size_class, block);
    return;
  }
  free_block* const freed = ::new (block) free_block;
  freed->next = state.returned.load(std::memory_order_relaxed);
  // Before the push: once pushed, the owner may take the block at once.
  PoisonCached(freed, size_class);
  while (!state.returned.compare_exchange_weak(freed->next, freed,
                                               std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
}

}  // namespace osal
}  // namespace kq
