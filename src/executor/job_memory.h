// SPDX-License-Identifier: MIT
// kq_job_memory: a few recycled memory blocks for one kind of small posted
// job, so that posting it allocates nothing once warm.
//
// Asio keeps two recycled blocks per thread for handlers; a timer start and
// stop on the executor's thread needs the timer's wait, the posted stop job
// and whatever job the caller runs in at the same time, one more than that
// cache holds. The stop job therefore takes its memory from here instead.
// Any thread may allocate (the poster) and any thread may free (the loop):
// each slot is taken or filled by one atomic exchange, so there is no lock
// and no ABA problem. Blocks that do not fit, or find every slot full or
// empty, go to the global allocator.
//
// The owner must outlive every job allocated from it: declare it before the
// io_context whose queued jobs may still be destroyed into it.
#ifndef KQ_OSAL_SRC_EXECUTOR_JOB_MEMORY_H
#define KQ_OSAL_SRC_EXECUTOR_JOB_MEMORY_H

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kq {
namespace osal {

class kq_job_memory {
 public:
  static constexpr std::size_t kBlockSize = 256;
  static constexpr int kSlots = 4;

  kq_job_memory() = default;
  kq_job_memory(const kq_job_memory&) = delete;
  kq_job_memory& operator=(const kq_job_memory&) = delete;
  ~kq_job_memory() {
    for (std::atomic<void*>& slot : slots_)
      ::operator delete(slot.exchange(nullptr));
  }

  void* Allocate(std::size_t size) {
    if (size > kBlockSize) return ::operator new(size);
    for (std::atomic<void*>& slot : slots_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (void* block = slot.exchange(nullptr, std::memory_order_acquire))
        return block;
    }
    return ::operator new(kBlockSize);
  }

  void Deallocate(void* block, std::size_t size) {
    if (size <= kBlockSize) {
      for (std::atomic<void*>& slot : slots_) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, block,
                                         std::memory_order_release,
                                         std::memory_order_relaxed)) {
          return;
        }
      }
    }
    ::operator delete(block);
  }

 private:
  std::atomic<void*> slots_[kSlots] = {};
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
    free_.push_back(block);
  }

 private:
  std::vector<void*> free_;
  std::size_t blocks_ = 0;  // blocks made so far, free or in use
};

// Standard allocator over a kq_job_memory or a kq_wait_memory: the
// associated allocator of a kq_pooled_handler.
template <typename T, typename Memory = kq_job_memory>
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

// A handler whose memory comes from @p Memory. Asio finds the allocator
// through the nested allocator_type. asio::bind_allocator would do the same
// job, but Asio (1.22) then counts the handler as one with an executor of
// its own: post() wraps it in a work-tracking dispatcher and an async_wait
// keeps a second copy of the type-erased I/O executor, which costs more than
// the allocation that the pool saves.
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
