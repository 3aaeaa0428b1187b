// SPDX-License-Identifier: MIT
// The thread caches behind TakeCachedBlock() and GiveCachedBlock() (see
// block_cache.h).
//
// A block of class c is (c + 1) * kClassBytes long; its last pointer-sized
// word names where it goes back: the cache that keeps it, a burst slab
// (the slab's address with its lowest bit set), or nothing (null: the
// global allocator's own block), so the bytes a caller may use are the
// block less that word. The word is written when the block is handed out
// (made, for a cache's block) and stays valid for as long as the block is
// out; caches are never destroyed.
//
// Per class, a cache counts the blocks it has made and not freed yet
// (`made`: out, on the owner's list or on the return stack) and makes no
// more than its limit. A take beyond it gets a block that no cache keeps:
// the next one of the owner's burst slab for the class, a kSlabBytes piece
// of the global allocator's cut into blocks, which goes back to the global
// allocator once every block handed out of it has been given back and the
// owner has moved on to another slab. So the blocks a cache keeps never
// exceed the limit, whoever gives them back and whatever the owner does
// meanwhile, and no giver ever needs the count: a cache's blocks go home
// (the owner's list, or the return stack with one compare-and-swap), a
// slab's blocks count down its slab (one atomic subtraction, on a line that
// the thread giving back keeps while it gives back a run of them), the
// others to the global allocator. A burst thus costs the global allocator
// one call per slab instead of one per block, on either side. Only a cache
// whose thread has ended frees what comes home (it is closed, a flag beside
// each return stack); its count then goes down on the giver's thread, which
// is why it is atomic. The owner's increments are read-modify-writes too,
// but come only while the cache fills up.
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
// The classes a cache keeps blocks of, and those beyond, up to
// kLargestSlabBlock in steps of kBigStep, whose blocks only ever come from
// slabs (a cache keeps none of them).
constexpr std::size_t kClasses =
    kq_block_cache_limits::kLargestBlock / kClassBytes;
constexpr std::size_t kBigStep = 64;
constexpr std::size_t kBigClasses = (kq_block_cache_limits::kLargestSlabBlock -
                                     kq_block_cache_limits::kLargestBlock) /
                                    kBigStep;
constexpr std::size_t kAllClasses = kClasses + kBigClasses;
constexpr std::size_t kCacheLine = 64;

struct thread_cache;

struct free_block {
  free_block* next;
};

// Powers of two: no division on any path.
constexpr std::size_t ClassOf(std::size_t bytes) {
  const std::size_t with_owner = bytes + sizeof(thread_cache*) - 1;
  return with_owner < kq_block_cache_limits::kLargestBlock
             ? with_owner / kClassBytes
             : kClasses + (with_owner - kq_block_cache_limits::kLargestBlock) /
                              kBigStep;
}
constexpr std::size_t BlockBytes(std::size_t size_class) {
  return size_class < kClasses ? (size_class + 1) * kClassBytes
                               : kq_block_cache_limits::kLargestBlock +
                                     (size_class - kClasses + 1) * kBigStep;
}
static_assert(ClassOf(kq_block_cache_limits::kLargestRequest) == kClasses - 1 &&
                  ClassOf(kq_block_cache_limits::kLargestRequest + 1) ==
                      kClasses &&
                  ClassOf(kq_block_cache_limits::kLargestSlabRequest) ==
                      kAllClasses - 1 &&
                  BlockBytes(kAllClasses - 1) ==
                      kq_block_cache_limits::kLargestSlabBlock,
              "classes cover every request up to the largest slab block");

// Blocks of each class that a cache holds at most: a table, so that no
// path divides (32-bit ARM has no divide instruction in its baseline).
constexpr std::array<std::size_t, kAllClasses> RetainedTable() {
  std::array<std::size_t, kAllClasses> table{};
  for (std::size_t c = 0; c < kClasses; ++c) {
    table[c] = kq_block_cache_limits::kRetainedBytes / BlockBytes(c);
  }
  return table;  // none of the classes beyond
}
constexpr std::array<std::size_t, kAllClasses> kRetained = RetainedTable();

// The piece of the global allocator's that a burst slab is cut from; its
// first cache line holds the slab's count.
constexpr std::size_t kSlabBytes = kq_block_cache_limits::kSlabBytes;
static_assert(kSlabBytes >= 8 * kq_block_cache_limits::kLargestSlabBlock,
              "a slab holds several blocks of the largest class");

// A burst slab's head, on its own line: the blocks of the slab not given
// back yet, plus one while its owner still cuts blocks from it. The count
// starts at every block the slab holds plus the owner's one, and the owner
// takes off the blocks it never handed out when it moves on, so that a take
// writes nothing here: only the threads giving blocks back do, and the last
// one frees the slab.
struct alignas(kCacheLine) slab_head {
  std::atomic<std::size_t> live;
};
static_assert(sizeof(slab_head) == kCacheLine, "a slab's head is one line");

// Blocks of each class that a slab holds (a table, as kRetained).
constexpr std::array<std::size_t, kAllClasses> SlabTable() {
  std::array<std::size_t, kAllClasses> table{};
  for (std::size_t c = 0; c < kAllClasses; ++c) {
    table[c] = (kSlabBytes - kCacheLine) / BlockBytes(c);
  }
  return table;
}
constexpr std::array<std::size_t, kAllClasses> kSlabBlocks = SlabTable();

// The owner word of a block cut from @p slab, and back.
constexpr uintptr_t kSlabTag = 1;
inline thread_cache* SlabOwner(slab_head* slab) {
  return reinterpret_cast<thread_cache*>(reinterpret_cast<uintptr_t>(slab) |
                                         kSlabTag);
}
inline slab_head* SlabOf(thread_cache* owner) {
  const uintptr_t word = reinterpret_cast<uintptr_t>(owner);
  return (word & kSlabTag) != 0 ? reinterpret_cast<slab_head*>(word & ~kSlabTag)
                                : nullptr;
}

// Takes off @p blocks (and the owner's one, with @p owner_too); the last one
// frees the slab. Acquire and release: the writes of every block's last user
// come before the free.
void ReleaseSlab(slab_head* slab, std::size_t blocks) noexcept {
  if (slab->live.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) {
    slab->~slab_head();
    ::operator delete(slab, std::align_val_t(kCacheLine));
  }
}

// Takes that make a block no cache keeps, once the return stack was found
// empty over the limit, before the owner looks at the stack again: the
// stack is written by the threads that give blocks back, and reading it at
// every take of a burst would cost a cache miss each.
constexpr unsigned kUncachedRun = 32;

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
  // The cache's thread has ended: what comes home is freed.
  std::atomic<bool> closed{false};
  // Blocks made and not freed yet, at most the class's limit.
  std::atomic<std::size_t> made{0};
  // The owner's: takes left that make a block no cache keeps (kUncachedRun).
  unsigned uncached_run = 0;
  // The owner's burst slab: its head (null: none), the next block to cut
  // and the blocks left to cut.
  slab_head* slab = nullptr;
  unsigned char* slab_next = nullptr;
  std::size_t slab_left = 0;

  // The owner moves on from its slab (to a new one, or at its thread's
  // end): the blocks never cut and its own count go off the slab.
  void DropSlab() noexcept {
    if (slab == nullptr) return;
    slab_head* const dropped = slab;
    const std::size_t uncut = slab_left;
    slab = nullptr;
    slab_next = nullptr;
    slab_left = 0;
    ReleaseSlab(dropped, uncut + 1);
  }
};

struct thread_cache {
  // On the owner's thread at its end: frees what the cache holds and makes
  // givers free the blocks still out. A block that a giver decided to push
  // home just before stays on the return stack until a thread adopts the
  // cache.
  void Close() noexcept {
    for (std::size_t c = 0; c < kAllClasses; ++c) {
      class_state& state = classes[c];
      state.closed.store(true);
      std::size_t freed = FreeChain(local[c], c);
      local[c] = nullptr;
      // Acquire: the pushed blocks' links, and the writes of their last
      // users, before they are freed here.
      freed += FreeChain(
          state.returned.exchange(nullptr, std::memory_order_acquire), c);
      state.made.fetch_sub(freed, std::memory_order_relaxed);
      state.DropSlab();
    }
  }
  // For the thread that adopts the cache (under g_unowned_lock).
  void Open() noexcept {
    for (class_state& state : classes) {
      state.closed.store(false);
      state.uncached_run = 0;
    }
  }

  free_block* local[kAllClasses] = {};   // the owner's lists
  thread_cache* next_unowned = nullptr;  // under g_unowned_lock
  class_state classes[kAllClasses];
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

// The calling thread's cache, a plain pointer (no construction to test on
// the hot path). At the thread's end it is closed (its blocks freed) and
// kept for the next thread that needs one, by the destructor of t_reaper,
// a C++ thread_local rather than a pthread key, so that the C library keeps
// this code loaded until it has run. The pointer is cleared there and read
// from then on as "ended": the destructor's object is gone, so nothing may
// be read from it afterwards (a compiler drops stores into a dying object).
thread_local thread_cache* t_cache = nullptr;
thread_local bool t_cache_ended = false;

struct cache_reaper {
  bool armed = false;
  ~cache_reaper() {
    t_cache_ended = true;
    if (thread_cache* const cache = t_cache) {
      cache->Close();
      PutUnowned(cache);
    }
    t_cache = nullptr;
  }
};
thread_local cache_reaper t_reaper;

// A block that @p cache keeps (null: none), made with the global allocator.
void* NewBlock(thread_cache* cache, std::size_t size_class) {
  void* const block = ::operator new(BlockBytes(size_class));
  *OwnerOf(block, size_class) = cache;
  return block;
}

// A block that no cache keeps, cut from the owner's burst slab of the class
// (a new slab when it has none or the last is used up).
void* CutFromSlab(class_state& state, std::size_t size_class) {
  const std::size_t block_bytes = BlockBytes(size_class);
  if (state.slab_left == 0) {
    state.DropSlab();
    const std::size_t blocks = kSlabBlocks[size_class];
    void* const piece =
        ::operator new(kSlabBytes, std::align_val_t(kCacheLine));
    state.slab = ::new (piece) slab_head{{blocks + 1}};
    state.slab_next = static_cast<unsigned char*>(piece) + kCacheLine;
    state.slab_left = blocks;
#ifdef KQ_BLOCK_CACHE_ASAN
    ASAN_POISON_MEMORY_REGION(state.slab_next, blocks * block_bytes);
#endif
  }
  void* const block = state.slab_next;
  state.slab_next += block_bytes;
  --state.slab_left;
#ifdef KQ_BLOCK_CACHE_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, block_bytes);
#endif
  *OwnerOf(block, size_class) = SlabOwner(state.slab);
  return block;
}

// The owner's list of @p size_class is empty: take what came home, make a
// block for the cache while it is under its limit, or else one that no
// cache keeps.
__attribute__((noinline)) void* Refill(thread_cache* cache,
                                       std::size_t size_class) {
  class_state& state = cache->classes[size_class];
  if (state.uncached_run == 0) {
    free_block* const chain =
        state.returned.exchange(nullptr, std::memory_order_acquire);
    if (chain != nullptr) {
      cache->local[size_class] = chain->next;
      UnpoisonTaken(chain, size_class);
      return chain;
    }
    if (state.made.load(std::memory_order_relaxed) < kRetained[size_class]) {
      // Counted before the block can reach any giver.
      state.made.fetch_add(1, std::memory_order_relaxed);
      return NewBlock(cache, size_class);
    }
    state.uncached_run = kUncachedRun;
  }
  --state.uncached_run;
  return CutFromSlab(state, size_class);
}

inline void* TakeFrom(thread_cache* cache, std::size_t size_class) {
  free_block*& local = cache->local[size_class];
  if (free_block* const block = local) {
    local = block->next;
    // The next take's block most likely came home from another thread's
    // cache: start loading it now, while the caller fills this one.
    __builtin_prefetch(local, 1);
    UnpoisonTaken(block, size_class);
    return block;
  }
  return Refill(cache, size_class);
}

// The calling thread's run of gives, if one lives.
thread_local kq_give_run* t_give_run = nullptr;

// The first take of a thread adopts a cache. A take on a thread whose cache
// has gone already (from a later thread_local destructor) gets a block that
// no cache keeps.
__attribute__((noinline)) void* TakeWithoutCache(std::size_t size_class) {
  if (t_cache_ended) return NewBlock(nullptr, size_class);
  thread_cache* const cache = TakeUnownedOrNew();
  t_cache = cache;
  t_reaper.armed = true;  // registers its destructor for this thread
  return TakeFrom(cache, size_class);
}

}  // namespace

void* TakeCachedBlock(std::size_t bytes) {
  const std::size_t size_class = ClassOf(bytes);
  if (size_class >= kAllClasses) return ::operator new(bytes);
  thread_cache* const cache = t_cache;
  if (cache == nullptr) return TakeWithoutCache(size_class);
  return TakeFrom(cache, size_class);
}

void GiveCachedBlock(void* block, std::size_t bytes) noexcept {
  const std::size_t size_class = ClassOf(bytes);
  if (size_class >= kAllClasses) {
    ::operator delete(block);
    return;
  }
  thread_cache* const owner = *OwnerOf(block, size_class);
  if (slab_head* const slab = SlabOf(owner)) {
    // Cut from a burst slab: one block fewer out of it.
#ifdef KQ_BLOCK_CACHE_ASAN
    ASAN_POISON_MEMORY_REGION(block, BlockBytes(size_class));
#endif
    if (kq_give_run* const run = t_give_run) {
      if (run->slab_ != slab) {
        if (run->slab_ != nullptr) {
          ReleaseSlab(static_cast<slab_head*>(run->slab_), run->slab_count_);
        }
        run->slab_ = slab;
        run->slab_count_ = 0;
      }
      ++run->slab_count_;
      return;
    }
    ReleaseSlab(slab, 1);
    return;
  }
  if (owner == nullptr) {
    // Made by a thread whose cache had ended: the global allocator's.
    ::operator delete(block);
    return;
  }
  class_state& state = owner->classes[size_class];
  if (owner == t_cache) {
    // Home already: the owner's own list.
    free_block* const freed = ::new (block) free_block;
    freed->next = owner->local[size_class];
    owner->local[size_class] = freed;
    PoisonCached(freed, size_class);
    return;
  }
  if (kq_give_run* const run = t_give_run) {
    // Gathered: goes home with the others of its cache and class.
    if (run->home_ != &state) {
      run->Flush();
      run->home_ = &state;
      run->class_ = size_class;
    }
    free_block* const gathered = ::new (block) free_block;
    gathered->next = static_cast<free_block*>(run->head_);
    if (run->head_ == nullptr) run->tail_ = gathered;
    run->head_ = gathered;
    PoisonCached(gathered, size_class);
    if (++run->count_ == kq_give_run::kBlocks) run->Flush();
    return;
  }
  if (state.closed.load(std::memory_order_acquire)) {
    // Its thread has ended: nobody takes it any more.
    ::operator delete(block);
    state.made.fetch_sub(1, std::memory_order_relaxed);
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

kq_give_run::kq_give_run() noexcept {
  if (t_give_run == nullptr) {
    t_give_run = this;
    active_ = true;
  }
}

kq_give_run::~kq_give_run() {
  if (!active_) return;
  Flush();
  t_give_run = nullptr;
}

void kq_give_run::Flush() noexcept {
  if (slab_ != nullptr) {
    ReleaseSlab(static_cast<slab_head*>(slab_), slab_count_);
    slab_ = nullptr;
    slab_count_ = 0;
  }
  if (head_ == nullptr) return;
  class_state& state = *static_cast<class_state*>(home_);
  free_block* const head = static_cast<free_block*>(head_);
  free_block* const tail = static_cast<free_block*>(tail_);
  head_ = tail_ = nullptr;
  count_ = 0;
  home_ = nullptr;
  if (state.closed.load(std::memory_order_acquire)) {
    // Its thread has ended: nobody takes them any more.
    state.made.fetch_sub(FreeChain(head, class_), std::memory_order_relaxed);
    return;
  }
  tail->next = state.returned.load(std::memory_order_relaxed);
  while (!state.returned.compare_exchange_weak(
      tail->next, head, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace osal
}  // namespace kq
