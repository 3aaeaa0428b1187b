// SPDX-License-Identifier: MIT
// kq_running: what a loop is running now, as its thread publishes it for
// every job and notification it starts, and kq_running_snapshot, what
// another thread reads of it (the watchdog's daemon, a query on any thread).
//
// Publishing costs a handful of relaxed stores into the loop's own cache
// line and no fence; nothing is timed. Every field alone is always a valid
// value (pointers to string literals, code or type information, numbers),
// so a reader never follows a pointer into a job's memory, and what a start
// names is kept in a slot of its own kind: text (a file or a description),
// code, or type information. A reader takes the sequence, the kind, the
// slot of that kind and the other fields, then the sequence again: when
// both sequences agree the fields belong to one start, and how long that
// start has run is what the reader sees of the sequence over time (the
// daemon notes when it first saw it). A reader that races a start tries
// again a few times and otherwise reports what it has: fields of two
// starts, perhaps, but each read from a slot that only ever holds its kind
// (a type's slot holds type information or nothing), so that even then it
// reads only what it may.
//
// A loop that measures its jobs (a slow-job threshold above 0) also reads
// the steady clock around each one and tells its sink of those that took
// longer.
#ifndef KQ_OSAL_SRC_FOUNDATION_RUNNING_H
#define KQ_OSAL_SRC_FOUNDATION_RUNNING_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kq_osal/detail/job.h"

namespace kq {
namespace osal {

using detail::kq_origin;

// Kinds of start beyond a job's origin (kq_origin::kind_t).
enum : uint32_t {
  kRunningTimer = 8,   // subject: the timer id; detail: interval ms; mode
  kRunningSignal = 9,  // detail: the signal number
  kRunningWatch = 10,  // what: a description; detail: a number (fd, pid)
};

// What a reader got: one start's fields (seq 0: nothing started yet).
struct kq_running_snapshot {
  uint32_t seq = 0;
  uint32_t kind = kq_origin::kUnknown;
  const void* what = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
  const void* subject = nullptr;
  uint32_t detail = 0;
  uint32_t mode = 0;
};

// Told of a job that ran longer than the loop's threshold, on the loop's
// thread, after the job; must not throw.
class kq_slow_job_sink {
 public:
  virtual void SlowJob(const kq_origin& origin,
                       std::chrono::nanoseconds took) noexcept = 0;

 protected:
  ~kq_slow_job_sink() = default;
};

// What @p snapshot (or a job of @p origin) is, in words: "a job posted at
// sensor.cpp:42 (ReadSensor)", "a job calling Handle (libapp.so+0x1a2b)",
// "timer 94338 (1000 ms, repeat) started at main.cpp:12 (Init)", "the quit
// job". Any thread.
std::string Describe(const kq_running_snapshot& snapshot);
std::string Describe(const kq_origin& origin);

// The origin of a job that calls @p fn: the function it holds when that is
// a plain function (its code), else the type of what it holds (a lambda's
// type names the function it was written in).
template <typename R, typename... Args>
kq_origin OriginOfFunction(const std::function<R(Args...)>& fn) noexcept {
  if (R(*const* plain)(Args...) = fn.template target<R (*)(Args...)>()) {
    return kq_origin{reinterpret_cast<const void*>(*plain), nullptr, 0,
                     kq_origin::kFunction};
  }
  return kq_origin{&fn.target_type(), nullptr, 0, kq_origin::kType};
}

class kq_running {
 public:
  // --- the loop's thread ---
  void Publish(const kq_origin& origin) noexcept {
    Begin();
    what_[SlotOf(origin.kind)].store(origin.what, std::memory_order_relaxed);
    function_.store(origin.function, std::memory_order_relaxed);
    line_kind_.store(Pack(origin.line, origin.kind, 0),
                     std::memory_order_relaxed);
  }
  void PublishTimer(const kq_origin& started_at, const void* id,
                    uint32_t interval_ms, uint32_t mode) noexcept {
    Begin();
    what_[kTextSlot].store(started_at.what, std::memory_order_relaxed);
    function_.store(started_at.function, std::memory_order_relaxed);
    subject_.store(id, std::memory_order_relaxed);
    detail_.store(interval_ms, std::memory_order_relaxed);
    line_kind_.store(Pack(started_at.line, kRunningTimer, mode),
                     std::memory_order_relaxed);
  }
  void PublishOther(uint32_t kind, const char* description,
                    uint32_t number) noexcept {
    Begin();
    what_[kTextSlot].store(description, std::memory_order_relaxed);
    function_.store(nullptr, std::memory_order_relaxed);
    detail_.store(number, std::memory_order_relaxed);
    line_kind_.store(Pack(0, kind, 0), std::memory_order_relaxed);
  }

  // The slow-job threshold (0: off) and where slow jobs go; any thread.
  void SetSlowThreshold(std::chrono::nanoseconds threshold) noexcept {
    slow_ns_.store(threshold.count(), std::memory_order_relaxed);
  }
  int64_t SlowThresholdNs() const noexcept {
    return slow_ns_.load(std::memory_order_relaxed);
  }
  void SetSink(kq_slow_job_sink* sink) noexcept { sink_ = sink; }
  kq_slow_job_sink* Sink() const noexcept { return sink_; }

  // --- any thread ---
  kq_running_snapshot Read() const noexcept;

 private:
  static constexpr uint32_t kLineBits = 22;
  static constexpr uint32_t Pack(uint32_t line, uint32_t kind,
                                 uint32_t mode) noexcept {
    return (line & ((1u << kLineBits) - 1)) | (kind & 0xf) << kLineBits |
           (mode & 0x3) << (kLineBits + 4);
  }

  // The slots of what a start names, by kind: text (a file or a
  // description), code, type information.
  enum : uint32_t { kTextSlot = 0, kCodeSlot = 1, kTypeSlot = 2, kSlots = 3 };
  static constexpr uint32_t SlotOf(uint32_t kind) noexcept {
    return kind == kq_origin::kFunction ? kCodeSlot
           : kind == kq_origin::kType   ? kTypeSlot
                                        : kTextSlot;
  }

  void Begin() noexcept {
    // The one writer: no read-modify-write needed.
    seq_.store(seq_.load(std::memory_order_relaxed) + 1,
               std::memory_order_relaxed);
  }

  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> line_kind_{0};
  std::atomic<const void*> what_[kSlots] = {};
  std::atomic<const char*> function_{nullptr};
  std::atomic<const void*> subject_{nullptr};
  std::atomic<uint32_t> detail_{0};
  std::atomic<int64_t> slow_ns_{0};
  kq_slow_job_sink* sink_ = nullptr;  // set before the loop runs
};

inline kq_running_snapshot kq_running::Read() const noexcept {
  kq_running_snapshot s;
  for (int attempt = 0; attempt < 4; ++attempt) {
    s.seq = seq_.load(std::memory_order_acquire);
    const uint32_t line_kind = line_kind_.load(std::memory_order_relaxed);
    const uint32_t kind = (line_kind >> kLineBits) & 0xf;
    s.what = what_[SlotOf(kind)].load(std::memory_order_relaxed);
    s.function = function_.load(std::memory_order_relaxed);
    s.subject = subject_.load(std::memory_order_relaxed);
    s.detail = detail_.load(std::memory_order_relaxed);
    s.line = line_kind & ((1u << kLineBits) - 1);
    s.kind = kind;
    s.mode = (line_kind >> (kLineBits + 4)) & 0x3;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == s.seq) break;
  }
  return s;
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_RUNNING_H
