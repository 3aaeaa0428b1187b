// SPDX-License-Identifier: MIT
// The job blocks and kq_job_queue::Queue() (see job_queue.h): a job reaches
// the loop as the library's one handler type, posted with asio::post(), its
// Asio record placed in the room at the front of the job's block.
#include "foundation/job_queue.h"

#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <atomic>
#include <cstddef>
#include <new>

#include "foundation/assert.h"
#include "foundation/block_cache.h"

namespace kq {
namespace osal {
namespace {

constexpr std::size_t kUnit = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

constexpr std::size_t Units(std::size_t bytes) {
  return (bytes + kUnit - 1) / kUnit;
}

// Bytes in front of every job for Asio's record of its handler, a multiple
// of kUnit so that the job after it is aligned for new. Zero until
// JobRoom() has measured it.
std::atomic<std::size_t> g_job_room{0};

// The measurement: the one job that the scratch post carries, and what
// Asio asked of the allocator for it.
void FinishProbe(kq_queued_job*, bool) {}
kq_queued_job g_probe_job{&FinishProbe};
std::size_t g_probe_requests = 0;
std::size_t g_probe_bytes = 0;
std::size_t g_probe_align = 0;

std::size_t JobRoom();

// The associated allocator of a queued job's handler: hands Asio the room
// in front of the job when the request fits it, and otherwise (or while the
// room is being measured) memory of Asio's recycling allocator.
template <class T>
class job_room_allocator {
 public:
  using value_type = T;

  explicit job_room_allocator(kq_queued_job* job) noexcept : job_(job) {}
  template <class U>
  job_room_allocator(const job_room_allocator<U>& other) noexcept
      : job_(other.job_) {}

  T* allocate(std::size_t n) {
    const std::size_t room = g_job_room.load(std::memory_order_relaxed);
    if (n * sizeof(T) <= room && alignof(T) <= kUnit) {
      return static_cast<T*>(Room(room));
    }
    if (job_ == &g_probe_job) {
      ++g_probe_requests;
      g_probe_bytes = n * sizeof(T);
      g_probe_align = alignof(T);
    }
    return asio::recycling_allocator<T>().allocate(n);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t room = g_job_room.load(std::memory_order_relaxed);
    // The room goes with the job's block, which the job frees.
    if (room != 0 && static_cast<void*>(p) == Room(room)) return;
    asio::recycling_allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const job_room_allocator<U>& other) const noexcept {
    return job_ == other.job_;
  }
  template <class U>
  bool operator!=(const job_room_allocator<U>& other) const noexcept {
    return job_ != other.job_;
  }

 private:
  template <class U>
  friend class job_room_allocator;

  void* Room(std::size_t room) const noexcept {
    return reinterpret_cast<unsigned char*>(job_) - room;
  }

  kq_queued_job* job_;
};

// The handler that carries a job through Asio's queue: a pointer to the
// job and to the queue that counts it when it is destroyed unrun. Moved
// (never copied) by Asio; a moved-from handler holds nothing.
class job_handler {
 public:
  using allocator_type = job_room_allocator<void>;

  job_handler(kq_queued_job* job, kq_job_queue* queue) noexcept
      : job_(job), queue_(queue) {}
  job_handler(job_handler&& other) noexcept
      : job_(other.job_), queue_(other.queue_) {
    other.job_ = nullptr;
  }
  job_handler& operator=(job_handler&&) = delete;
  job_handler(const job_handler&) = delete;
  job_handler& operator=(const job_handler&) = delete;

  // Still holding its job: the loop never ran it (the io_context is being
  // destroyed, or queueing failed). Asio destroys every handler it moves, so
  // the test for that stays inline and the rare case goes out of line.
  ~job_handler() {
    if (job_ != nullptr) DestroyUnrun(job_, queue_);
  }

  void operator()() {
    kq_queued_job* const job = job_;
    job_ = nullptr;  // run: whatever happens now, the job is not unrun
    job->finish(job, true);
  }

  allocator_type get_allocator() const noexcept { return allocator_type(job_); }

 private:
  __attribute__((noinline, cold)) static void DestroyUnrun(
      kq_queued_job* job, kq_job_queue* queue) noexcept {
    if (queue != nullptr) {
      queue->DestroyUnrun(job);
    } else {
      job->finish(job, false);
    }
  }

  kq_queued_job* job_;
  kq_job_queue* queue_;
};

// Posts the probe job to a scratch io_context, which destroys it unrun, and
// keeps the room that Asio asked for when it asked once. A release that
// asks for more than one block gets none: every record then comes from the
// recycling allocator, a second allocation per job but still correct.
std::size_t MeasureJobRoom() {
  {
    asio::io_context scratch;
    asio::post(scratch, job_handler(&g_probe_job, nullptr));
  }
  if (g_probe_requests != 1 || g_probe_align > kUnit) return 0;
  return Units(g_probe_bytes) * kUnit;
}

std::size_t JobRoom() {
  static const std::size_t room = [] {
    const std::size_t measured = MeasureJobRoom();
    g_job_room.store(measured, std::memory_order_relaxed);
    return measured;
  }();
  return room;
}

// Measured while the library loads, so that the first job does not pay for
// the scratch io_context; JobRoom() still measures first should a job come
// before this (from another static initialiser).
const std::size_t g_room_at_load = JobRoom();

}  // namespace

void* AllocateJobBlock(std::size_t size) {
  const std::size_t room = JobRoom();
  return static_cast<unsigned char*>(TakeCachedBlock(room + size)) + room;
}

void FreeJobBlock(void* job, std::size_t size) noexcept {
  // The room was measured before the block was made.
  const std::size_t room = g_job_room.load(std::memory_order_relaxed);
  GiveCachedBlock(static_cast<unsigned char*>(job) - room, room + size);
}

void kq_job_queue::Queue(kq_queued_job* job) {
  KQ_ASSERT(job != nullptr && job->finish != nullptr);
  // Not a continuation, never inline: the io_context's shared queue. If
  // Asio throws, the handler it was given has destroyed the job unrun.
  asio::post(loop_, job_handler(job, this));
}

}  // namespace osal
}  // namespace kq
