// SPDX-License-Identifier: MIT
// The job blocks and kq_job_queue (see job_queue.h): in the shared lane a
// job reaches the loop as the library's one posted handler type, its Asio
// record placed in the room at the front of the job's block when it fits; in
// the batched lane through the queue's own list and its drain.
#include "foundation/job_queue.h"

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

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

// Runs @p job on the loop's thread, publishing its start; with a slow-job
// threshold, between two readings of the steady clock, also when it throws.
// The origin is copied first: the job is gone when the sink hears of it.
__attribute__((noinline)) void RunTimed(kq_job* job, kq_running& running) {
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

inline void RunJob(kq_job* job, kq_running* running) {
  if (running != nullptr) {
    running->Publish(job->origin);
    if (running->SlowThresholdNs() != 0) {
      RunTimed(job, *running);
      return;
    }
  }
  job->finish(job, true);
}

// The handler that carries a job of the shared lane through Asio's queue:
// the job and the queue that counts it when it is finished unrun. Moved
// (never copied) by Asio; a moved-from handler holds nothing.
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
    RunJob(job, queue_->Running());
  }

  allocator_type get_allocator() const noexcept {
    return allocator_type(job_, job_->room);
  }

 private:
  __attribute__((noinline, cold)) static void FinishUnrun(
      kq_job* job, kq_job_queue* queue) noexcept {
    queue->FinishUnrun(job);
  }

  kq_job* job_;
  kq_job_queue* queue_;
};

}  // namespace

// The batched lane's posted handler: runs a drain, or, destroyed unrun (the
// io_context shut down with it queued), finishes unrun every job the lane
// holds. Its record comes from the block caches.
class kq_job_queue::drain_handler {
 public:
  using allocator_type = kq_cached_block_allocator<void>;

  explicit drain_handler(kq_job_queue* queue) noexcept : queue_(queue) {}
  drain_handler(drain_handler&& other) noexcept : queue_(other.queue_) {
    other.queue_ = nullptr;
  }
  drain_handler& operator=(drain_handler&&) = delete;
  drain_handler(const drain_handler&) = delete;
  drain_handler& operator=(const drain_handler&) = delete;
  ~drain_handler() {
    if (queue_ != nullptr) queue_->FinishLaneUnrun();
  }
  void Release() noexcept { queue_ = nullptr; }

  void operator()() {
    kq_job_queue* const queue = queue_;
    queue_ = nullptr;
    queue->Drain();
  }

  allocator_type get_allocator() const noexcept { return allocator_type(); }

 private:
  kq_job_queue* queue_;
};

namespace detail {

void* AllocateJobBlock(std::size_t size, uint32_t room) {
  KQ_ASSERT(room % kUnit == 0);
  return static_cast<unsigned char*>(TakeCachedBlock(room + size)) + room;
}

void FreeJobBlock(void* job, std::size_t size, uint32_t room) noexcept {
  GiveCachedBlock(static_cast<unsigned char*>(job) - room, room + size);
}

}  // namespace detail

kq_job_queue::~kq_job_queue() { FinishLaneUnrun(); }

uint32_t kq_job_queue::Room() const noexcept {
  return Batched() ? 0 : g_room.load(std::memory_order_relaxed);
}

void kq_job_queue::Queue(kq_job* job) {
  KQ_ASSERT(job != nullptr && job->finish != nullptr &&
            (job->flags & kq_job::kRoomTaken) == 0);
  if (Batched()) {
    PushBatched(job);
    return;
  }
  // Not a continuation, never inline: the io_context's shared queue. If
  // Asio throws, the handler it was given has finished the job unrun.
  asio::post(loop_, job_handler(job, this));
}

void kq_job_queue::PushBatched(kq_job* job) {
  kq_job* head = lane_head_.load(std::memory_order_relaxed);
  do {
    job->next = head;
  } while (!lane_head_.compare_exchange_weak(
      head, job, std::memory_order_release, std::memory_order_relaxed));
  if (head != nullptr) return;  // a drain is posted and has not taken it yet
  try {
    PostDrain();
  } catch (...) {
    // No drain for what the stack holds: this job and any pushed since,
    // which found the stack in use. They can never run: finished unrun
    // here, and the caller hears of the failure.
    kq_job* taken = lane_head_.exchange(nullptr, std::memory_order_acquire);
    while (taken != nullptr) {
      kq_job* const next = taken->next;
      FinishUnrun(taken);
      taken = next;
    }
    throw;
  }
}

void kq_job_queue::PostDrain() {
  drain_handler drain(this);
  try {
    asio::post(loop_, std::move(drain));
  } catch (...) {
    // Refused before Asio took the handler: it must not finish the lane's
    // jobs, which the loop may be running.
    drain.Release();
    throw;
  }
}

kq_job* kq_job_queue::TakeLane() noexcept {
  kq_job* taken = lane_head_.exchange(nullptr, std::memory_order_acquire);
  kq_job* oldest_first = nullptr;
  while (taken != nullptr) {
    kq_job* const next = taken->next;
    taken->next = oldest_first;
    oldest_first = taken;
    taken = next;
  }
  return oldest_first;
}

void kq_job_queue::Drain() {
  // A stop only ends the drain that was running when it came: a loop that is
  // run again drains on.
  stopping_.store(false, std::memory_order_relaxed);
  if (batch_ == nullptr) batch_ = TakeLane();
  // What is left of the batch when a job stops the loop or throws (the
  // loop logs the exception and goes on) waits for another drain, posted on
  // the way out: the next run of the loop runs it, before anything queued
  // later, and the shutdown of the io_context finishes it unrun. Without
  // memory for that post it waits for the drain of the next job queued.
  struct rest_of_batch {
    kq_job_queue& queue;
    ~rest_of_batch() {
      if (queue.batch_ == nullptr) return;
      try {
        queue.PostDrain();
      } catch (...) {
      }
    }
  } const rest{*this};
  // The blocks of the batch's jobs go home together, per poster (declared
  // after `rest`, so they are home before a drain for the rest is posted).
  const kq_give_run gives;
  kq_running* const running = running_;
  while (kq_job* const job = batch_) {
    batch_ = job->next;
    // The next job was written on another thread: load its head and the
    // start of its callable while this one runs.
    if (batch_ != nullptr) {
      const char* const next = reinterpret_cast<const char*>(batch_);
      __builtin_prefetch(next);
      __builtin_prefetch(next + 64);
      __builtin_prefetch(next + 128);
      __builtin_prefetch(next + 192);
    }
    RunJob(job, running);
    if (stopping_.load(std::memory_order_relaxed)) return;
  }
}

void kq_job_queue::StopLoop() noexcept {
  stopping_.store(true, std::memory_order_relaxed);
  loop_.stop();
}

void kq_job_queue::FinishLaneUnrun() noexcept {
  while (kq_job* const job = batch_) {
    batch_ = job->next;
    FinishUnrun(job);
  }
  // Oldest first, as they would have run.
  kq_job* oldest_first = TakeLane();
  while (oldest_first != nullptr) {
    kq_job* const next = oldest_first->next;
    FinishUnrun(oldest_first);
    oldest_first = next;
  }
}

}  // namespace osal
}  // namespace kq
