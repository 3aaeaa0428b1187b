// SPDX-License-Identifier: MIT
// The thread caches behind TakeCachedBlock() and GiveCachedBlock() (see
// block_cache.h).
//
// A block of class c is (c + 1) * kClassBytes long; its last pointer-sized
// word names the cache that made it, so the bytes a caller may use are the
// block less that word. The word is written once, when the block is made,
// and stays valid for ever, since caches are never destroyed.
//
// Per class, a cache holds the owner's list (only its thread touches it:
// the blocks, how many there are and the owner's reservation) and a return
// stack whose head is one atomic word: the top block and a count. The count
// is the blocks on the stack plus the owner's reservation, and never goes
// past the class's limit, Retained(c):
// - a giver on another thread pushes only while the count is below the
//   limit (top and count change in one compare-and-swap); at the limit it
//   frees the block itself;
// - the owner keeps a block on its list only within its reservation, so the
//   list never holds more than it; beyond it, it adds one to the count for
//   the block (while the count is below the limit) or frees the block;
// - taking the stack (its list has run dry), the owner turns the stack's
//   count into its reservation for those blocks, and drops the reservation
//   when the stack is empty.
// So list and stack together never hold more than the limit, whatever the
// owner does meanwhile. A thread's end frees both and leaves the count at
// kClosed, above every limit, so that blocks coming home to the cache of an
// ended thread are freed by their givers until a later thread adopts it.
#include "foundation/block_cache.h"

#include <array>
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

// The head word of a return stack: the top block's address above
// kCountBits bits of count. A 32-bit address leaves 32 bits; a 64-bit one
// must fit in 48 bits (every Linux user address unless a program maps
// memory above 2^48 on purpose), and a block that does not is never cached.
using head_word = std::uint64_t;
constexpr unsigned kCountBits = sizeof(void*) == 4 ? 32 : 16;
constexpr unsigned kAddressBits = 64 - kCountBits;
constexpr head_word kCountMask = (head_word{1} << kCountBits) - 1;
constexpr std::size_t kClosed = static_cast<std::size_t>(kCountMask);
static_assert(kRetained[0] < kClosed, "every limit is below kClosed");
static_assert(std::atomic<head_word>::is_always_lock_free,
              "a give on another thread is one compare-and-swap");

head_word PackHead(const free_block* top, std::size_t count) {
  return (static_cast<head_word>(reinterpret_cast<std::uintptr_t>(top))
          << kCountBits) |
         static_cast<head_word>(count);
}
free_block* HeadTop(head_word word) {
  return reinterpret_cast<free_block*>(
      static_cast<std::uintptr_t>(word >> kCountBits));
}
std::size_t HeadCount(head_word word) {
  return static_cast<std::size_t>(word & kCountMask);
}
bool Packable(const void* block) {
  return (static_cast<head_word>(reinterpret_cast<std::uintptr_t>(block)) >>
          kAddressBits) == 0;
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

void FreeChain(free_block* chain, std::size_t size_class) noexcept {
  while (chain != nullptr) {
    free_block* const next = chain->next;
    UnpoisonTaken(chain, size_class);
    ::operator delete(chain);
    chain = next;
  }
}

// The owner's, one per class.
struct own_list {
  free_block* top = nullptr;
  std::size_t count = 0;     // blocks on the list, at most `reserved`
  std::size_t reserved = 0;  // of the count in the class's head word
};

// Written by any thread giving a block back; the owner takes it whole.
struct alignas(kCacheLine) return_stack {
  std::atomic<head_word> head{0};  // empty, count 0
};

struct thread_cache {
  thread_cache() = default;
  // A cache that keeps nothing: every block given back to it is freed.
  struct closed_tag {};
  explicit thread_cache(closed_tag) { Close(); }

  // Frees every block the cache holds and makes givers free theirs: on the
  // owner's thread, at its end.
  void Close() noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
      FreeChain(local[c].top, c);
      local[c] = own_list{};
      // Acquire: the pushed blocks' links, and their last users' writes
      // before they are freed here.
      FreeChain(HeadTop(returned[c].head.exchange(PackHead(nullptr, kClosed),
                                                  std::memory_order_acquire)),
                c);
    }
  }
  // For the thread that adopts the cache: nothing was pushed since
  // Close(), since givers push only below the limit.
  void Open() noexcept {
    for (return_stack& stack : returned) {
      stack.head.store(PackHead(nullptr, 0), std::memory_order_relaxed);
    }
  }

  own_list local[kClasses];
  thread_cache* next_unowned = nullptr;  // under g_unowned_lock
  return_stack returned[kClasses];
};
// The record's size that block_cache.h states.
static_assert(sizeof(thread_cache) <= (sizeof(void*) == 4 ? 2560 : 1536),
              "a cache record is 1.5 KiB (2.5 KiB on 32-bit targets)");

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

// The owner of blocks that no cache keeps: blocks taken on a thread whose
// cache has gone, and blocks whose address does not pack. Closed for ever,
// and trivially destructible, so it outlives every block.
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
  *OwnerOf(block, size_class) = Packable(block) ? cache : ClosedCache();
  return block;
}

// The owner's list of @p size_class is empty: take what came home (its
// count becomes the owner's reservation for it), or drop the reservation
// and make a new block.
__attribute__((noinline)) void* Refill(thread_cache* cache,
                                       std::size_t size_class) {
  own_list& list = cache->local[size_class];
  std::atomic<head_word>& head = cache->returned[size_class].head;
  head_word seen = head.load(std::memory_order_acquire);
  for (;;) {
    free_block* const top = HeadTop(seen);
    if (top == nullptr && list.reserved == 0) break;
    // One block goes to the caller, the rest to the list.
    const std::size_t keep =
        top != nullptr ? HeadCount(seen) - list.reserved - 1 : 0;
    if (head.compare_exchange_weak(seen, PackHead(nullptr, keep),
                                   std::memory_order_acquire,
                                   std::memory_order_acquire)) {
      list.reserved = keep;
      if (top == nullptr) break;
      list.top = top->next;
      list.count = keep;
      UnpoisonTaken(top, size_class);
      return top;
    }
  }
  return NewBlock(cache, size_class);
}

inline void* TakeFrom(thread_cache* cache, std::size_t size_class) {
  own_list& list = cache->local[size_class];
  if (free_block* const block = list.top) {
    list.top = block->next;
    --list.count;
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

inline void PushOwn(own_list& list, free_block* block, std::size_t size_class) {
  block->next = list.top;
  list.top = block;
  ++list.count;
  PoisonCached(block, size_class);
}

// Given back on the owner's thread to a list as long as its reservation:
// reserve one more, or free the block when the class is at its limit.
__attribute__((noinline)) void KeepOrFree(thread_cache* cache,
                                          std::size_t size_class,
                                          free_block* block) noexcept {
  std::atomic<head_word>& head = cache->returned[size_class].head;
  head_word seen = head.load(std::memory_order_relaxed);
  do {
    if (HeadCount(seen) >= kRetained[size_class]) {
      ::operator delete(block);
      return;
    }
    // The count is the low field: adding one leaves the top alone.
  } while (!head.compare_exchange_weak(
      seen, seen + 1, std::memory_order_relaxed, std::memory_order_relaxed));
  own_list& list = cache->local[size_class];
  ++list.reserved;
  PushOwn(list, block, size_class);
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
  free_block* const freed = ::new (block) free_block;
  if (owner == t_owner.cache) {
    own_list& list = owner->local[size_class];
    if (list.count < list.reserved) {
      PushOwn(list, freed, size_class);
    } else {
      KeepOrFree(owner, size_class, freed);
    }
    return;
  }
  // Home to another thread's cache: pushed while its count is below the
  // limit, else freed here.
  std::atomic<head_word>& head = owner->returned[size_class].head;
  const std::size_t limit = kRetained[size_class];
  head_word seen = head.load(std::memory_order_relaxed);
  if (HeadCount(seen) < limit) {
    // Before the push: once pushed, the owner may take the block at once.
    PoisonCached(freed, size_class);
    do {
      freed->next = HeadTop(seen);
      if (head.compare_exchange_weak(seen, PackHead(freed, HeadCount(seen) + 1),
                                     std::memory_order_release,
                                     std::memory_order_relaxed)) {
        return;
      }
    } while (HeadCount(seen) < limit);
    UnpoisonTaken(freed, size_class);
  }
  ::operator delete(block);
}

}  // namespace osal
}  // namespace kq
