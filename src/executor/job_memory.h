// SPDX-License-Identifier: MIT
// kq_job_memory: recycled memory blocks for one kind of small posted job
// (the timer stop job), so that posting it allocates nothing once warm.
//
// Asio keeps two recycled blocks per thread for handlers; a timer start and
// stop on the executor's thread needs the timer's wait, the posted stop job
// and whatever job the caller runs in at the same time, one more than that
// cache holds, and a job that stops a hundred timers at once has a hundred
// stop jobs queued. The stop job therefore takes its memory from here.
//
// Two stores, so that neither needs a lock:
// - the loop's free list, touched only on a thread that is running the
//   io_context (its executor's one thread: no other thread runs an
//   executor's loop, and run() hands the loop over with a happens-before).
//   It grows to the largest number of blocks that thread had out at once,
//   like kq_wait_memory, so a warm burst of stops posted from one job
//   allocates nothing, however long the burst;
// - kSlots hand-off slots for posts from other threads: each slot is taken
//   or filled by one atomic exchange, so there is no lock and no ABA
//   problem. A block freed on the loop fills an empty slot first, so posts
//   from other threads find memory too; a burst from another thread longer
//   than the slots goes to the global allocator for the rest.
// Blocks that do not fit, or find no room, go to the global allocator.
//
// The owner must outlive every job allocated from it: declare it before the
// io_context whose queued jobs may still be destroyed into it (which happens
// off the loop, so those blocks go to the slots or back to the allocator).
#ifndef KQ_OSAL_SRC_EXECUTOR_JOB_MEMORY_H
#define KQ_OSAL_SRC_EXECUTOR_JOB_MEMORY_H

#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/assert.h"

namespace kq {
namespace osal {

class kq_job_memory {
 public:
  static constexpr std::size_t kBlockSize = 256;
  static constexpr int kSlots = 4;

  // @p loop: the io_context that runs the jobs; it may be constructed after
  // this object (only its address is kept until the first job).
  explicit kq_job_memory(asio::io_context* loop) : loop_(loop) {}
  kq_job_memory(const kq_job_memory&) = delete;
  kq_job_memory& operator=(const kq_job_memory&) = delete;
  ~kq_job_memory() {
    for (std::atomic<void*>& slot : slots_)
      ::operator delete(slot.exchange(nullptr));
    for (void* block : free_) ::operator delete(block);
  }

  void* Allocate(std::size_t size) {
    if (size > kBlockSize) return ::operator new(size);
    const bool on_loop = OnLoopThread();
    if (on_loop && !free_.empty()) {
      void* block = free_.back();
      free_.pop_back();
      return block;
    }
    for (std::atomic<void*>& slot : slots_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (void* block = slot.exchange(nullptr, std::memory_order_acquire))
        return block;
    }
    if (on_loop && free_.capacity() <= made_on_loop_) {
      // Room to take every block back first, so that a release never
      // allocates (and never throws from a job's clean-up); doubled, so
      // that a long first burst copies the list only a few times.
      free_.reserve(2 * (made_on_loop_ + 1));
    }
    void* block = ::operator new(kBlockSize);
    if (on_loop) ++made_on_loop_;
    return block;
  }

  void Deallocate(void* block, std::size_t size) {
    KQ_ASSERT(block != nullptr);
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
  // The loop's store: only on a thread running loop_ (see above), or in the
  // destructor, when no job is left.
  std::vector<void*> free_;
  std::size_t made_on_loop_ = 0;  // blocks made on the loop thread so far
};

// A kq_job_memory as the block source of PostToLoopFrom()
// (foundation/loop_post.h).
struct kq_job_blocks {
  void* Allocate(std::size_t size) const { return memory->Allocate(size); }
  void Free(void* block, std::size_t size) const noexcept {
    memory->Deallocate(block, size);
  }

  kq_job_memory* memory;
};

// kq_wait_memory: memory for the waits of an executor's timers. Every
// pending wait holds one block and gives it back when its completion has
// run or has been destroyed, so the pool grows to the largest number of
// waits pending at once and a warm timer start allocates nothing, however
// many timers are active. Used by one thread at a time: waits start and
// complete on the executor's thread, and the io_context destroys the waits
// still queued only after its loop has ended. Like kq_job_memory, it must
// outlive the io_context.
class kq_wait_memory {
 public:
  static constexpr std::size_t kBlockSize = 256;

  kq_wait_memory() = default;
  kq_wait_memory(const kq_wait_memory&) = delete;
  kq_wait_memory& operator=(const kq_wait_memory&) = delete;
  ~kq_wait_memory() {
    for (void* block : free_) ::operator delete(block);
  }

  void* Allocate(std::size_t size) {
    if (size > kBlockSize) return ::operator new(size);
    if (!free_.empty()) {
      void* block = free_.back();
      free_.pop_back();
      return block;
    }
    // Room to take every block back first, so that a release never
    // allocates (and never throws from a completion's clean-up). Grown by
    // doubling, so that warming up many timers copies the list only a few
    // times.
    if (free_.capacity() < ++blocks_) free_.reserve(2 * blocks_);
    return ::operator new(kBlockSize);
  }

  void Deallocate(void* block, std::size_t size) {
    if (size > kBlockSize) {
      ::operator delete(block);
      return;
    }
    // Every block made has its room in free_ (see Allocate), so this push
    // never allocates.
    KQ_ASSERT(free_.size() < free_.capacity());
    free_.push_back(block);
  }

 private:
  std::vector<void*> free_;
  std::size_t blocks_ = 0;  // blocks made so far, free or in use
};

// Standard allocator over a kq_wait_memory: the associated allocator of a
// kq_pooled_handler.
template <typename T, typename Memory>
struct kq_job_allocator {
  using value_type = T;

  template <typename U>
  struct rebind {
    using other = kq_job_allocator<U, Memory>;
  };

  explicit kq_job_allocator(Memory* memory_in) noexcept : memory(memory_in) {}
  template <typename U>
  kq_job_allocator(const kq_job_allocator<U, Memory>& other) noexcept
      : memory(other.memory) {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "blocks come from the default operator new");
    return static_cast<T*>(memory->Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    memory->Deallocate(p, n * sizeof(T));
  }

  template <typename U>
  bool operator==(const kq_job_allocator<U, Memory>& other) const noexcept {
    return memory == other.memory;
  }
  template <typename U>
  bool operator!=(const kq_job_allocator<U, Memory>& other) const noexcept {
    return memory != other.memory;
  }

  Memory* memory;
};

// A wait handler whose memory comes from @p Memory (the executor timers'
// waits). Asio finds the allocator through the nested allocator_type.
// asio::bind_allocator would do the same job, but Asio (1.22) then counts
// the handler as one with an executor of its own, and an async_wait keeps a
// second copy of the I/O executor and tracks work through it.
template <typename Function, typename Memory>
class kq_pooled_handler {
 public:
  using allocator_type = kq_job_allocator<void, Memory>;

  kq_pooled_handler(Memory* memory, Function function)
      : memory_(memory), function_(std::move(function)) {}

  allocator_type get_allocator() const noexcept {
    return allocator_type(memory_);
  }

  template <typename... Args>
  void operator()(Args&&... args) {
    function_(std::forward<Args>(args)...);
  }

 private:
  Memory* memory_;
  Function function_;
};

template <typename Memory, typename Function>
kq_pooled_handler<typename std::decay<Function>::type, Memory> kq_with_memory(
    Memory* memory, Function&& function) {
  return kq_pooled_handler<typename std::decay<Function>::type, Memory>(
      memory, std::forward<Function>(function));
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_JOB_MEMORY_H
