// SPDX-License-Identifier: MIT
// Job queues timed end to end: a round queues a fixed number of jobs and
// its clock stops when the loop has run the last of them, so a round pays
// for both sides of the queue (posting, the loop's own work per job, its
// wake-ups), where the busy rows (support/busy_loop.h) hold the loop in a
// job while the producers post.
//
// The sides of a path are measured in one benchmark, round by round in an
// order shuffled for every round (RoundOrder), as the busy rows do. The
// benchmark reports per side "<side>_ns" (median time per job over its
// rounds) and "<side>_allocs" (allocations per job, on every thread).
//
// A job's work is the same on every side: RoundSink::Consume(), which folds
// a value into a checksum, counts the job on the loop's thread alone and
// stamps the round's last job. The measuring thread waits on a flag of its
// own cache line, written once per round: a counter that it polled while
// the loop wrote it once per job would cost the loop a cache miss per job.
#ifndef KQ_OSAL_BENCH_SUPPORT_END_TO_END_H
#define KQ_OSAL_BENCH_SUPPORT_END_TO_END_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/bench_support.h"

namespace kq_bench {

class RoundSink {
 public:
  // Measuring thread, between rounds: the next @p jobs jobs make the round.
  void Arm(uint64_t jobs) {
    done_.store(false, std::memory_order_relaxed);
    last_.store(last_.load(std::memory_order_relaxed) + jobs,
                std::memory_order_relaxed);
  }
  // The round's first stamp, for a round that the loop itself starts.
  // Loop thread.
  void StampStart() { started_at_.store(NowNs(), std::memory_order_relaxed); }
  // A job's work. Loop thread.
  void Consume(uint32_t value) {
    checksum_ += value;
    if (++ran_ == last_.load(std::memory_order_relaxed)) {
      done_at_.store(NowNs(), std::memory_order_relaxed);
      done_.store(true, std::memory_order_release);
    }
  }
  // Measuring thread: waits (bounded) for the round's last job and returns
  // when it ran (NowNs()).
  int64_t WaitDone(const char* what) {
    SpinUntil([this] { return done_.load(std::memory_order_acquire); }, what);
    return done_at_.load(std::memory_order_relaxed);
  }
  int64_t StartedAt() const {
    return started_at_.load(std::memory_order_relaxed);
  }
  uint32_t checksum() const { return checksum_; }

 private:
  // The loop's line: written by the loop once per job. last_ is written by
  // the measuring thread between rounds only (the producers' posts order it
  // before the round's jobs).
  alignas(64) uint64_t ran_ = 0;
  uint32_t checksum_ = 0;
  std::atomic<uint64_t> last_{0};
  // The measuring thread's line: written by the loop once per round.
  alignas(64) std::atomic<bool> done_{false};
  std::atomic<int64_t> done_at_{0};
  std::atomic<int64_t> started_at_{0};
};

// A callable of exactly Bytes bytes: the sink, the producer's value and a
// payload that the job copies along (and reads one byte of).
template <std::size_t Bytes>
struct SizedJob {
  static_assert(Bytes >= sizeof(void*) + sizeof(uint32_t) + 1,
                "room for the sink, the value and a payload byte");
  RoundSink* sink;
  uint32_t value;
  std::array<unsigned char, Bytes - sizeof(void*) - sizeof(uint32_t)> payload;

  void operator()() const { sink->Consume(value + payload[0]); }
};

template <class Job>
Job MakeJob(RoundSink& sink, int producer) {
  return Job{&sink, static_cast<uint32_t>(producer), {}};
}

// One side of an end-to-end path: runs one round, returns its time in ns.
struct RoundSide {
  std::string name;
  std::function<int64_t()> round;
};

// Measures @p sides in rounds of @p jobs_per_round jobs each.
inline void MeasureRounds(benchmark::State& state,
                          std::vector<RoundSide>& sides,
                          uint64_t jobs_per_round) {
  sides.erase(std::remove_if(sides.begin(), sides.end(),
                             [](const RoundSide& side) {
                               return !SideSelected(side.name);
                             }),
              sides.end());
  const size_t count = sides.size();
  std::vector<std::vector<int64_t>> round_ps(count);
  std::vector<uint64_t> allocations(count, 0);
  auto round = [&](size_t i) {
    const uint64_t before = AllocationCount();
    const int64_t ns = sides[i].round();
    allocations[i] += AllocationCount() - before;
    // Picoseconds per job: a whole-nanosecond figure would round off a few
    // percent of a fast path.
    round_ps[i].push_back(ns * 1000 / static_cast<int64_t>(jobs_per_round));
    return ns;
  };
  // One unmeasured round per side: first touches of the allocator's memory,
  // the caches' first blocks.
  for (size_t i = 0; i < count; ++i) round(i);
  for (std::vector<int64_t>& samples : round_ps) samples.clear();
  std::fill(allocations.begin(), allocations.end(), 0);

  RoundOrder order(count);
  for (auto _ : state) {
    int64_t total = 0;
    for (size_t i : order.Next()) total += round(i);
    state.SetIterationTime(static_cast<double>(total) * 1e-9 /
                           static_cast<double>(jobs_per_round * count));
    Heartbeat();
  }
  for (size_t i = 0; i < count; ++i) {
    const double jobs = static_cast<double>(round_ps[i].size()) *
                        static_cast<double>(jobs_per_round);
    state.counters[sides[i].name + "_ns"] =
        Summarize(round_ps[i]).median_ns / 1000.0;
    state.counters[sides[i].name + "_allocs"] =
        static_cast<double>(allocations[i]) / jobs;
  }
}

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_END_TO_END_H
