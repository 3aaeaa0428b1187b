// SPDX-License-Identifier: MIT
// kq_block_pool: recycled fixed-size memory blocks for the jobs and waits of
// one io_context that would otherwise allocate every time (an executor's
// timer waits and its posted timer stops), so that a warm timer start and
// stop allocate nothing, however many timers are active or stopped at once.
//
// Asio's own per-thread cache keeps two blocks; a timer start and stop on
// the executor's thread needs the timer's wait, the stop job and whatever
// job the caller runs in at the same time, and a job that stops a hundred
// timers has a hundred stop jobs queued. So these come from here.
//
// Two stores, so that neither needs a lock:
// - the loop's free list, touched only on a thread that is running the
//   io_context (an executor's loop runs on its one thread, and run() hands
//   the loop over with a happens-before). It grows to the largest number of
//   blocks that thread had out at once, and keeps room to take every one of
//   them back, so a release on the loop never allocates or throws;
// - kSlots hand-off slots for other threads: each slot is taken or filled by
//   one atomic exchange, so there is no lock and no ABA problem. A block
//   freed on the loop fills an empty slot first, so allocations on other
//   threads find memory too; a longer burst from another thread goes to the
//   global allocator for the rest.
// Requests larger than kBlockSize, and blocks that find no room when they
// are freed, go to the global allocator.
//
// Any thread may allocate and free. Every block goes back to the pool it
// came from, with the size it was asked for. The pool must outlive every
// block taken from it: declare it before the io_context whose queued jobs
// and waits may still be destroyed into it.
#ifndef KQ_OSAL_SRC_FOUNDATION_BLOCK_POOL_H
#define KQ_OSAL_SRC_FOUNDATION_BLOCK_POOL_H

#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kq {
namespace osal {

class kq_block_pool {
 public:
  // Room for a timer wait, or a stop job with Asio's record in front of
  // it, also with Asio's handler tracking on; a larger request still works,
  // from the global allocator.
  static constexpr std::size_t kBlockSize = 256;
  static constexpr int kSlots = 4;

  // @p loop: the io_context whose thread owns the free list; it may be
  // constructed after the pool (only its address is kept until first use).
  explicit kq_block_pool(asio::io_context* loop) : loop_(loop) {}
  kq_block_pool(const kq_block_pool&) = delete;
  kq_block_pool& operator=(const kq_block_pool&) = delete;
  ~kq_block_pool() {
    for (std::atomic<void*>& slot : slots_)
      ::operator delete(slot.exchange(nullptr));
    for (void* block : free_) ::operator delete(block);
  }

  // A block of at least @p size bytes, aligned for new. Throws
  // std::bad_alloc.
  void* Allocate(std::size_t size) {
    if (size > kBlockSize) return ::operator new(size);
    const bool on_loop = OnLoopThread();
    if (on_loop && !free_.empty()) {
      void* const block = free_.back();
      free_.pop_back();
      return block;
    }
    for (std::atomic<void*>& slot : slots_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (void* const block = slot.exchange(nullptr, std::memory_order_acquire))
        return block;
    }
    if (on_loop && free_.capacity() <= made_on_loop_) {
      // Room to take every block back first; doubled, so that a long first
      // burst copies the list only a few times.
      free_.reserve(2 * (made_on_loop_ + 1));
    }
    void* const block = ::operator new(kBlockSize);
    if (on_loop) ++made_on_loop_;
    return block;
  }

  // Gives back a block of Allocate(@p size) (never null). Never throws.
  void Free(void* block, std::size_t size) noexcept {
    if (size <= kBlockSize) {
      for (std::atomic<void*>& slot : slots_) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, block,
                                         std::memory_order_release,
                                         std::memory_order_relaxed)) {
          return;
        }
      }
      // The thread test first: free_ belongs to the loop's thread.
      if (OnLoopThread() && free_.size() < free_.capacity()) {
        free_.push_back(block);  // within the reserved room: no allocation
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  bool OnLoopThread() const {
    return loop_->get_executor().running_in_this_thread();
  }

  asio::io_context* const loop_;
  std::atomic<void*> slots_[kSlots] = {};
  // The loop's store: only on a thread running loop_, or in the destructor.
  std::vector<void*> free_;
  std::size_t made_on_loop_ = 0;  // blocks made on the loop thread so far
};

// Standard allocator over a kq_block_pool: the associated allocator of a
// kq_pooled_handler.
template <typename T>
struct kq_block_pool_allocator {
  using value_type = T;

  template <typename U>
  struct rebind {
    using other = kq_block_pool_allocator<U>;
  };

  explicit kq_block_pool_allocator(kq_block_pool* pool_in) noexcept
      : pool(pool_in) {}
  template <typename U>
  kq_block_pool_allocator(const kq_block_pool_allocator<U>& other) noexcept
      : pool(other.pool) {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "blocks come from the default operator new");
    return static_cast<T*>(pool->Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    pool->Free(p, n * sizeof(T));
  }

  template <typename U>
  bool operator==(const kq_block_pool_allocator<U>& other) const noexcept {
    return pool == other.pool;
  }
  template <typename U>
  bool operator!=(const kq_block_pool_allocator<U>& other) const noexcept {
    return pool != other.pool;
  }

  kq_block_pool* pool;
};

// A completion handler whose Asio record comes from a kq_block_pool (an
// executor's timer waits). Asio finds the allocator through the nested
// allocator_type. asio::bind_allocator would do the same, but some Asio
// releases then count the handler as one with an executor of its own, and
// an async_wait keeps a second copy of the I/O executor and tracks work
// through it.
template <typename Function>
class kq_pooled_handler {
 public:
  using allocator_type = kq_block_pool_allocator<void>;

  kq_pooled_handler(kq_block_pool* pool, Function function)
      : pool_(pool), function_(std::move(function)) {}

  allocator_type get_allocator() const noexcept {
    return allocator_type(pool_);
  }

  template <typename... Args>
  void operator()(Args&&... args) {
    function_(std::forward<Args>(args)...);
  }

 private:
  kq_block_pool* pool_;
  Function function_;
};

template <typename Function>
kq_pooled_handler<typename std::decay<Function>::type> WithPool(
    kq_block_pool* pool, Function&& function) {
  return kq_pooled_handler<typename std::decay<Function>::type>(
      pool, std::forward<Function>(function));
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_BLOCK_POOL_H
