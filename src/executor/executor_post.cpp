// SPDX-License-Identifier: MIT
// Post() and Call(): any callable as a job, in one allocation.
//
// The job block is [room for Asio's operation record][the caller's job].
// The block comes from Asio's per-thread recycling cache, exactly as the
// memory of a raw asio::post() does, and the handler handed to asio::post()
// is two words that own the block. Its associated allocator gives Asio the
// block's head for the operation record, so posting allocates once, and the
// header file needs no Asio type. Asio moves the handler out of its record
// and releases the record's memory before the upcall (the release is a
// no-op here); the handler then runs the job and frees the block, or, when
// it is destroyed unrun (the io_context went first), destroys the job and
// frees the block.
#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <cstddef>
#include <new>

#include "executor/executor_context.h"
#include "foundation/assert.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

constexpr std::size_t kUnit = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// Room kept at the head of a block for Asio's operation record; defined
// once the handler type is complete, below.
constexpr std::size_t RecordRoom();

struct alignas(kUnit) block_unit {
  unsigned char bytes[kUnit];
};
using block_allocator = asio::recycling_allocator<block_unit>;

std::size_t Units(std::size_t job_size) {
  return (RecordRoom() + job_size + kUnit - 1) / kUnit;
}

void* JobOf(void* block) {
  return static_cast<unsigned char*>(block) + RecordRoom();
}

// Hands Asio the head of the block for its operation record.
template <typename T>
struct record_allocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = record_allocator<U>;
  };

  explicit record_allocator(void* block_in) noexcept : block(block_in) {}
  template <typename U>
  record_allocator(const record_allocator<U>& other) noexcept
      : block(other.block) {}

  T* allocate(std::size_t n) {
    if (block != nullptr && n * sizeof(T) <= RecordRoom() &&
        alignof(T) <= kUnit) {
      return static_cast<T*>(block);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    // The head goes with the block, which the handler frees.
    if (static_cast<void*>(p) != block) ::operator delete(p);
  }

  template <typename U>
  bool operator==(const record_allocator<U>& other) const noexcept {
    return block == other.block;
  }
  template <typename U>
  bool operator!=(const record_allocator<U>& other) const noexcept {
    return block != other.block;
  }

  void* block;
};

}  // namespace

// Owns the block and the job in it; move-only, so exactly one copy frees it.
// Not exported: it only ever lives inside this file and Asio's queue.
class __attribute__((visibility("hidden"))) kq_post_handler {
 public:
  using allocator_type = record_allocator<void>;

  kq_post_handler(kq_executor::post_job* job, std::size_t units) noexcept
      : job_(job), units_(units) {}
  kq_post_handler(kq_post_handler&& other) noexcept
      : job_(other.job_), units_(other.units_) {
    other.job_ = nullptr;
  }
  kq_post_handler(const kq_post_handler&) = delete;
  kq_post_handler& operator=(const kq_post_handler&) = delete;
  kq_post_handler& operator=(kq_post_handler&&) = delete;
  ~kq_post_handler() { Finish(false); }

  allocator_type get_allocator() const noexcept {
    return allocator_type(Block());
  }

  void operator()() { Finish(true); }

 private:
  void* Block() const {
    return static_cast<unsigned char*>(static_cast<void*>(job_)) - RecordRoom();
  }

  void Finish(bool run) {
    if (job_ == nullptr) return;
    kq_executor::post_job* const job = job_;
    job_ = nullptr;
    // Frees the block also when the job throws; the exception goes on to
    // the thread loop, which logs it.
    struct releaser {
      void* block;
      std::size_t units;
      ~releaser() {
        block_allocator().deallocate(static_cast<block_unit*>(block), units);
      }
    } const release{
        static_cast<unsigned char*>(static_cast<void*>(job)) - RecordRoom(),
        units_};
    job->finish(job, run);
  }

  kq_executor::post_job* job_;
  std::size_t units_;
};

namespace {

// The executor_op that asio::post() builds around the handler and its
// allocator (48 bytes on 64-bit targets, 24 on 32-bit, with Asio 1.22),
// rounded up so that the job after it is aligned. Should another Asio build
// a larger record, it still works: the record then gets memory of its own,
// a second allocation that the benchmarks' allocation rows would show.
constexpr std::size_t RecordRoom() {
  return (sizeof(
              asio::detail::executor_op<asio::detail::binder0<kq_post_handler>,
                                        record_allocator<void>,
                                        asio::detail::scheduler_operation>) +
          kUnit - 1) /
         kUnit * kUnit;
}

}  // namespace

void* kq_executor::AllocatePost(std::size_t size) {
  kqexecutor_context* const ctx = context_.get();
  if (!ctx->accepting_posts.load()) {
    KQ_LOG_ERROR("Post refused: %s has stopped", ctx->name.c_str());
    return nullptr;
  }
  return JobOf(block_allocator().allocate(Units(size)));
}

void kq_executor::FreePost(void* memory, std::size_t size) noexcept {
  block_allocator().deallocate(
      static_cast<block_unit*>(static_cast<void*>(
          static_cast<unsigned char*>(memory) - RecordRoom())),
      Units(size));
}

void kq_executor::SubmitPost(post_job* job, std::size_t size) {
  KQ_ASSERT(job != nullptr && job->finish != nullptr);
  kq_post_handler handler(job, Units(size));
  // The record lives in the block, so posting allocates nothing more; were
  // Asio to throw anyway, the handler would destroy the job unrun.
  asio::post(context_->io_ctx, std::move(handler));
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
