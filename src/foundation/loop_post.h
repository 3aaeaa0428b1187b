// SPDX-License-Identifier: MIT
// PostToLoop(): queues a callable on an io_context's scheduler as one block,
// the scheduler's own operation record with the callable inside it.
//
// This is what asio::post() does underneath (an immediate completion, not a
// continuation, in a block from Asio's per-thread recycling cache) without
// its layers: post would wrap the callable in a binder and an operation that
// carries an allocator and work tracking, instantiate all of that for every
// callable type, and move the callable out of its block before the call.
// Here each callable type adds one completion function, and the callable
// runs where it was built. Jobs share the queue and the order of every
// other post on the same io_context.
//
// When the loop runs the record, the callable runs once and is then
// destroyed and its block freed, also when it throws (the exception goes on
// to whoever runs the loop). When the io_context is destroyed with the
// record still queued, the callable is destroyed unrun. Any thread may post.
//
// A job's block comes from Asio's per-thread recycling cache, or from a
// source of the caller's (PostToLoopFrom()). The block helpers also serve
// the blocks of kq_executor::Post(), which lay out their record by hand.
#ifndef KQ_OSAL_SRC_FOUNDATION_LOOP_POST_H
#define KQ_OSAL_SRC_FOUNDATION_LOOP_POST_H

#include <asio/detail/scheduler.hpp>
#include <asio/detail/scheduler_operation.hpp>
#include <asio/io_context.hpp>
#include <asio/recycling_allocator.hpp>
#include <cstddef>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kq {
namespace osal {
namespace loop_post_detail {

constexpr std::size_t kUnit = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

struct alignas(kUnit) block_unit {
  unsigned char bytes[kUnit];
};
using block_allocator = asio::recycling_allocator<block_unit>;

constexpr std::size_t Units(std::size_t block_size) {
  return (block_size + kUnit - 1) / kUnit;
}

}  // namespace loop_post_detail

// A block of @p size bytes, aligned for new, from the calling thread's
// recycling cache (or the heap). Throws std::bad_alloc.
inline void* AllocateLoopBlock(std::size_t size) {
  return loop_post_detail::block_allocator().allocate(
      loop_post_detail::Units(size));
}

// Frees a block of AllocateLoopBlock(size), on any thread.
inline void FreeLoopBlock(void* block, std::size_t size) noexcept {
  loop_post_detail::block_allocator().deallocate(
      static_cast<loop_post_detail::block_unit*>(block),
      loop_post_detail::Units(size));
}

// Queues @p record on @p loop. When queueing fails (the scheduler's lock
// reports an error) the record is destroyed unrun and the error is thrown.
inline void QueueOnLoop(asio::io_context& loop,
                        asio::detail::scheduler_operation* record) {
  try {
    // Not a continuation, as asio::post(): the shared queue.
    asio::use_service<asio::detail::io_context_impl>(loop)
        .post_immediate_completion(record, false);
  } catch (...) {
    record->destroy();
    throw;
  }
}

// The default source of job blocks: Asio's per-thread recycling cache. A
// source is any copyable type with these two members; the record keeps a
// copy of it, to free its block with once the job is destroyed.
struct kq_recycled_blocks {
  void* Allocate(std::size_t size) const { return AllocateLoopBlock(size); }
  void Free(void* block, std::size_t size) const noexcept {
    FreeLoopBlock(block, size);
  }
};

template <class Job, class Blocks = kq_recycled_blocks>
class kq_loop_job final : public asio::detail::scheduler_operation,
                          private Blocks {
 public:
  template <class... Args>
  static void Post(asio::io_context& loop, const Blocks& blocks,
                   Args&&... args) {
    static_assert(alignof(kq_loop_job) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "blocks are aligned for new, not for over-aligned jobs");
    void* const block = blocks.Allocate(sizeof(kq_loop_job));
    kq_loop_job* record;
    try {
      record = ::new (block) kq_loop_job(blocks, std::forward<Args>(args)...);
    } catch (...) {
      blocks.Free(block, sizeof(kq_loop_job));
      throw;
    }
    QueueOnLoop(loop, record);
  }

 private:
  template <class... Args>
  explicit kq_loop_job(const Blocks& blocks, Args&&... args)
      : scheduler_operation(&kq_loop_job::Complete),
        Blocks(blocks),
        job_{std::forward<Args>(args)...} {}

  // owner set: the loop runs the record; null: the record is destroyed
  // unrun (the io_context goes, or queueing failed).
  static void Complete(void* owner, asio::detail::scheduler_operation* base,
                       const std::error_code&, std::size_t) {
    struct releaser {
      kq_loop_job* record;
      ~releaser() {
        const Blocks blocks(static_cast<const Blocks&>(*record));
        record->~kq_loop_job();
        blocks.Free(record, sizeof(kq_loop_job));
      }
    } const release{static_cast<kq_loop_job*>(base)};
    if (owner != nullptr) release.record->job_();
  }

  Job job_;
};

// Builds a Job from @p args inside the block (braced, so an aggregate's
// members are initialised in order: nothing is moved twice) and queues it.
template <class Job, class... Args>
void EmplaceOnLoop(asio::io_context& loop, Args&&... args) {
  kq_loop_job<Job>::Post(loop, kq_recycled_blocks(),
                         std::forward<Args>(args)...);
}

// Queues a copy of @p f (moved when it is an rvalue).
template <class F>
void PostToLoop(asio::io_context& loop, F&& f) {
  EmplaceOnLoop<typename std::decay<F>::type>(loop, std::forward<F>(f));
}

// PostToLoop() with the block taken from @p blocks.
template <class Blocks, class F>
void PostToLoopFrom(asio::io_context& loop, const Blocks& blocks, F&& f) {
  kq_loop_job<typename std::decay<F>::type, Blocks>::Post(loop, blocks,
                                                          std::forward<F>(f));
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_LOOP_POST_H
