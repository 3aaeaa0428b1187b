// SPDX-License-Identifier: MIT
// Post() and Call(): any callable as a job, in one allocation.
//
// The job block is [the loop's operation record][the caller's job], and it
// is exactly what a raw asio::post() of the callable builds: the same
// allocation (Asio's per-thread recycling cache), the same size for the
// same callable (a 24-byte record on 64-bit targets, 12 on 32-bit, plus the
// job: the callable and the pointer to its finish function), queued on the
// io_context's scheduler as an immediate completion, as asio::post() and
// Invoke() queue theirs, so jobs keep one queue and one order. The record
// is the scheduler's own operation type: asio::post() would wrap the job in
// a handler, a binder and an operation with an allocator, each moved or
// copied per post, and a block twice as large, for what the record and the
// job's own finish function already do. The header needs no Asio type.
//
// When the loop runs the record, the job runs and its finish function
// destroys it and frees the block; when the io_context is destroyed with
// the record still queued, Asio destroys the record, and the job is
// destroyed unrun and the block freed.
#include <asio/detail/scheduler_operation.hpp>
#include <cstddef>
#include <new>
#include <system_error>

#include "executor/executor_context.h"
#include "foundation/assert.h"
#include "foundation/log_macros.h"
#include "foundation/loop_post.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

// The loop's record of a posted job: an operation of the scheduler that
// sits kPostRecordRoom bytes before the job it stands for. Not exported: it
// only ever lives inside this file and Asio's queue.
class __attribute__((visibility("hidden"))) kq_post_handler
    : public asio::detail::scheduler_operation {
 public:
  kq_post_handler() noexcept
      : scheduler_operation(&kq_post_handler::Complete) {}

  static kq_post_handler* Before(kq_executor::post_job* job) noexcept {
    return ::new (reinterpret_cast<unsigned char*>(job) -
                  kq_executor::kPostRecordRoom) kq_post_handler();
  }

 private:
  // Runs the job (owner set: the loop runs the record) or destroys it unrun
  // (owner null: the io_context is being destroyed). The job's finish
  // function frees the block, record included, so nothing here touches the
  // record after it. An exception from the job goes on to the thread loop,
  // which logs it.
  static void Complete(void* owner, asio::detail::scheduler_operation* base,
                       const std::error_code&, std::size_t) {
    kq_post_handler* const self = static_cast<kq_post_handler*>(base);
    // The room is a multiple of the job's alignment, so the job after the
    // record is aligned (through void*: the byte pointer says nothing of it).
    kq_executor::post_job* const job = static_cast<kq_executor::post_job*>(
        static_cast<void*>(reinterpret_cast<unsigned char*>(self) +
                           kq_executor::kPostRecordRoom));
    self->~kq_post_handler();
    job->finish(job, owner != nullptr);
  }
};

// Flattened: Asio's recycling allocation inlined with its alignment known,
// as it is inlined in a raw asio::post().
__attribute__((flatten)) void* kq_executor::AllocatePost(std::size_t size) {
  kqexecutor_context* const ctx = context_.get();
  if (!ctx->AcceptsJobs()) {
    KQ_LOG_ERROR("Post refused: %s has stopped", ctx->name.c_str());
    return nullptr;
  }
  return AllocateLoopBlock(size);
}

__attribute__((flatten)) void kq_executor::FreePost(void* block,
                                                    std::size_t size) noexcept {
  FreeLoopBlock(block, size);
}

// Flattened too: the scheduler's post inlined saves the call that a raw
// asio::post() pays, and so makes up for the library's own two calls.
__attribute__((flatten)) void kq_executor::SubmitPost(post_job* job) {
  KQ_ASSERT(job != nullptr && job->finish != nullptr);
  // A failed queueing destroys the record, which destroys the job unrun,
  // and the error goes to the caller.
  QueueOnLoop(context_->io_ctx, kq_post_handler::Before(job));
}

void kq_executor::NoteCallThread() const {
  const int own = context_->thread_id.load();
  if (own != 0 && own == get_current_thread_id()) {
    KQ_LOG_ERROR(
        "Call on the executor's own thread: waiting for its future here would "
        "deadlock");
  }
}

}  // namespace osal
}  // namespace kq
