// SPDX-License-Identifier: MIT
// Thread-cached small blocks: the memory of every job that kq_job_queue
// carries and of the executors' timer waits, so that a warm post, timer
// start or stop allocates nothing.
//
// A job is taken on the thread that posts it and given back on the loop
// that runs it. Through the global allocator every such pair costs a remote
// free into the poster's arena and a fresh allocation there; here a block
// goes home to the thread that took it, and that thread takes it again
// without a lock or an atomic read-modify-write:
// - every thread that takes blocks has a cache (made on its first take,
//   kept for a later thread when it ends, never destroyed), with a free
//   list per size class that only that thread touches;
// - each block records the cache it came from. Given back on the owner's
//   thread, a block goes straight onto its list; on any other thread, onto
//   that cache's return stack for its class (one compare-and-swap), which
//   the owner takes whole when its own list runs dry. Push and take-all
//   cannot suffer from ABA.
//
// The bound, whatever the owner does after its takes (takes more, idles,
// ends):
// - per live thread and size class, a cache makes at most
//   kRetainedBytes / (block size) blocks, so it keeps at most
//   kRetainedBytes; per thread, at most that for each class it uses (16
//   classes of 16 bytes on 64-bit targets, 32 of 8 bytes on 32-bit ARM). A
//   take beyond that (a burst with more blocks out than the cache may keep)
//   gets a block that no cache keeps, cut from the thread's burst slab of
//   the class: a kSlabBytes piece of the global allocator's, which goes back
//   to it once every block cut from it has been given back, wherever, and
//   the thread has moved on to its next slab; so beyond its cache a thread
//   keeps at most one slab per class it burst in (its current one), and the
//   global allocator is called once per slab, not once per block;
// - the cache of an ended thread holds no block, but for one per thread
//   that was giving a block back to it at the moment the thread ended: the
//   thread's end frees what it holds (and lets go of its slabs), and its
//   blocks still out are freed by whoever gives them back, until a later
//   thread adopts the cache;
// - overall, the live threads' bounds, plus one cache record (at most
//   1.25 KiB, 2.25 KiB on 32-bit ARM) for each of the most threads that
//   held a cache at the same time.
// What it costs: on the owner's thread a take is a plain pop and a give a
// plain push; a give on another thread is a load of a flag beside the
// return stack and one compare-and-swap (a block of a slab: one atomic
// subtraction on the slab's line). Filling a cache up takes one atomic
// addition per block made; a burst beyond the limit cuts blocks off its slab
// with no atomic operation and looks at the return stack every 32 takes.
// Blocks are aligned for new. A request over kLargestRequest bytes (a job
// with a larger callable) gets a block cut from a slab whatever the cache
// holds, up to kLargestSlabRequest; larger ones go straight to the global
// allocator. Memory that sits in a cache is poisoned for
// AddressSanitizer, so a use after free still reports.
//
// Any thread may take and give; every block is given back with the size it
// was taken with, on any thread, at any time (also after its taker ended).
#ifndef KQ_OSAL_SRC_FOUNDATION_BLOCK_CACHE_H
#define KQ_OSAL_SRC_FOUNDATION_BLOCK_CACHE_H

#include <cstddef>

namespace kq {
namespace osal {

struct kq_block_cache_limits {
  // The largest block in a cache; its last pointer-sized word records the
  // cache it belongs to, so the largest request served is kLargestRequest.
  static constexpr std::size_t kLargestBlock = 256;
  static constexpr std::size_t kLargestRequest = kLargestBlock - sizeof(void*);
  // The largest block cut from slabs (below); the requests between the two
  // get blocks of slabs only, in classes of 64 bytes, which no cache keeps.
  static constexpr std::size_t kLargestSlabBlock = 512;
  static constexpr std::size_t kLargestSlabRequest =
      kLargestSlabBlock - sizeof(void*);
  // Blocks of one size class that one thread's cache keeps.
  static constexpr std::size_t kRetainedBytes = 256 * 1024;
  // The piece of the global allocator's that a burst beyond the limit cuts
  // its blocks from (its first 64 bytes count them).
  static constexpr std::size_t kSlabBytes = 8192;
};

// A block of at least @p bytes (> 0). Throws std::bad_alloc.
void* TakeCachedBlock(std::size_t bytes);

// Gives back a block of TakeCachedBlock(@p bytes). Never throws.
void GiveCachedBlock(void* block, std::size_t bytes) noexcept;

// A run of gives on the calling thread, such as a drain of jobs that other
// threads posted: while it lives, the blocks given back on this thread that
// go home to another thread's cache are gathered per cache and class and
// pushed home together (one compare-and-swap for up to kBlocks of them),
// and those of one slab count it down together; whatever is gathered goes
// home when the cache, class or slab changes and when the run ends, also
// by an exception. At most one per thread takes effect (a nested one does
// nothing). Blocks wait in a run only for as long as it lives: keep it to a
// bounded stretch of work.
class kq_give_run {
 public:
  static constexpr unsigned kBlocks = 64;

  kq_give_run() noexcept;
  ~kq_give_run();
  kq_give_run(const kq_give_run&) = delete;
  kq_give_run& operator=(const kq_give_run&) = delete;

  // Sends home what is gathered (GiveCachedBlock() does, as needed).
  void Flush() noexcept;

 private:
  friend void GiveCachedBlock(void* block, std::size_t bytes) noexcept;

  void* home_ = nullptr;  // the class state of the gathered chain
  void* head_ = nullptr;
  void* tail_ = nullptr;
  std::size_t class_ = 0;
  unsigned count_ = 0;
  void* slab_ = nullptr;  // the slab counted down, by slab_count_
  std::size_t slab_count_ = 0;
  bool active_ = false;
};

// Standard allocator over the block caches: the associated allocator of
// the library's wait handler (foundation/wait_handler.h).
template <typename T>
struct kq_cached_block_allocator {
  using value_type = T;

  kq_cached_block_allocator() noexcept = default;
  template <typename U>
  kq_cached_block_allocator(const kq_cached_block_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "blocks are aligned for new");
    return static_cast<T*>(TakeCachedBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    GiveCachedBlock(p, n * sizeof(T));
  }

  template <typename U>
  bool operator==(const kq_cached_block_allocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const kq_cached_block_allocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_BLOCK_CACHE_H
