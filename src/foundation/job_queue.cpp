// SPDX-License-Identifier: MIT
// The job blocks and kq_job_queue::Queue() (see job_queue.h): a job reaches
// the loop as the library's one posted handler type, its Asio record placed
// in the room at the front of the job's block when it fits.
#include "foundation/job_queue.h"

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The most room a job keeps in front of it: a record larger than this (which
// no Asio release asks for a posted handler) gets a block of its own.
constexpr std::size_t kLargestRoom = 256;

// Bytes in front of every new job for Asio's record of its handler: a
// multiple of kUnit, so that the job behind it is aligned for new. It only
// grows, from 0, to the largest record that Asio has asked for so far.
std::atomic<uint32_t> g_room{0};

// Asio asked for @p bytes for a record that did not fit the room of its job:
// later jobs get room for it.
void LearnRoom(std::size_t bytes) noexcept {
  if (bytes > kLargestRoom) return;
  const auto wanted = static_cast<uint32_t>(Units(bytes) * kUnit);
  uint32_t room = g_room.load(std::memory_order_relaxed);
  while (room < wanted && !g_room.compare_exchange_weak(
                              room, wanted, std::memory_order_relaxed)) {
  }
}

// The associated allocator of a queued job's handler: hands Asio the room
// in front of the job when the request fits it and the room is free, and a
// cached block otherwise. It carries the room's size itself, so that giving
// the memory back never reads the job, which may be gone by then.
template <class T>
class job_room_allocator {
 public:
  using value_type = T;

  job_room_allocator(kq_job* job, uint32_t room) noexcept
      : job_(job), room_(room) {}
  template <class U>
  job_room_allocator(const job_room_allocator<U>& other) noexcept
      : job_(other.job_), room_(other.room_) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    // The job is alive while Asio asks: the handler that holds it is being
    // queued.
    if (bytes <= room_ && alignof(T) <= kUnit &&
        (job_->flags & kq_job::kRoomTaken) == 0) {
      job_->flags |= kq_job::kRoomTaken;
      return static_cast<T*>(Room());
    }
    LearnRoom(bytes);
    return static_cast<T*>(TakeCachedBlock(bytes));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    // The room goes with the job's block, which the job frees.
    if (room_ != 0 && static_cast<void*>(p) == Room()) return;
    GiveCachedBlock(p, n * sizeof(T));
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

  void* Room() const noexcept {
    return reinterpret_cast<unsigned char*>(job_) - room_;
  }

  kq_job* job_;
  uint32_t room_;
};

// The handler that carries a job through Asio's queue: the job and the
// queue that counts it when it is finished unrun. Moved (never copied) by
// Asio; a moved-from handler holds nothing.
class job_handler {
 public:
  using allocator_type = job_room_allocator<void>;

  job_handler(kq_job* job, kq_job_queue* queue) noexcept
      : job_(job), queue_(queue) {}
  job_handler(job_handler&& other) noexcept
      : job_(other.job_), queue_(other.queue_) {
    other.job_ = nullptr;
  }
  job_handler& operator=(job_handler&&) = delete;
  job_handler(const job_handler&) = delete;
  job_handler& operator=(const job_handler&) = delete;

  // Still holding its job: the loop never ran it (the io_context shut down,
  // or queueing failed). Asio destroys every handler it moves, so the test
  // stays inline and the rare case goes out of line.
  ~job_handler() {
    if (job_ != nullptr) FinishUnrun(job_, queue_);
  }

  void operator()() {
    kq_job* const job = job_;
    job_ = nullptr;  // run: whatever happens now, the job is not unrun
    if (kq_running* const running = queue_->Running()) {
      running->Publish(job->origin);
      if (running->SlowThresholdNs() != 0) {
        RunTimed(job, *running);
        return;
      }
    }
    job->finish(job, true);
  }

  allocator_type get_allocator() const noexcept {
    return allocator_type(job_, job_->room);
  }

 private:
  __attribute__((noinline, cold)) static void FinishUnrun(
      kq_job* job, kq_job_queue* queue) noexcept {
    queue->FinishUnrun(job);
  }

  // With a slow-job threshold: the job between two readings of the steady
  // clock, also when it throws. The origin is copied first: the job is gone
  // when the sink hears of it.
  __attribute__((noinline)) static void RunTimed(kq_job* job,
                                                 kq_running& running) {
    struct timing {
      kq_running& running;
      kq_origin origin;
      std::chrono::steady_clock::time_point began;
      ~timing() {
        const std::chrono::nanoseconds took =
            std::chrono::steady_clock::now() - began;
        if (took.count() > running.SlowThresholdNs() &&
            running.SlowThresholdNs() != 0 && running.Sink() != nullptr) {
          running.Sink()->SlowJob(origin, took);
        }
      }
    } const timed{running, job->origin, std::chrono::steady_clock::now()};
    job->finish(job, true);
  }

  kq_job* job_;
  kq_job_queue* queue_;
};

}  // namespace

namespace detail {

void* AllocateJobBlock(std::size_t size, uint32_t* room) {
  const uint32_t front = g_room.load(std::memory_order_relaxed);
  *room = front;
  return static_cast<unsigned char*>(TakeCachedBlock(front + size)) + front;
}

void FreeJobBlock(void* job, std::size_t size, uint32_t room) noexcept {
  GiveCachedBlock(static_cast<unsigned char*>(job) - room, room + size);
}

}  // namespace detail

void kq_job_queue::Queue(kq_job* job) {
  KQ_ASSERT(job != nullptr && job->finish != nullptr &&
            (job->flags & kq_job::kRoomTaken) == 0);
  // Not a continuation, never inline: the io_context's shared queue. If
  // Asio throws, the handler it was given has finished the job unrun.
  asio::post(loop_, job_handler(job, this));
}

}  // namespace osal
}  // namespace kq
