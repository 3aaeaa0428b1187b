// SPDX-License-Identifier: MIT
// Measures messages posted into a loop that is kept running: a job blocks
// the loop, the producers post their batches at the same moment, then the
// loop is released and works the queue off. No post has to wake the loop.
// The time per message is the posting window plus the drain, divided by the
// number of messages; allocations are counted over the same window.
//
// The sides of a pair are measured in one benchmark, round by round in an
// order shuffled for every round (RoundOrder), by the same producer threads:
// rounds of a busy loop depend on the allocator's state and on how the
// producers meet on the queue's lock, which drift over a run and differ
// between threads; measuring every side in every round gives them the same
// drift, and the shuffled order keeps any side from always running right
// after the same other side (whose freed memory it would then reuse).
// The benchmark reports, per side, the counters "<side>_ns" (median time
// per message over its rounds) and "<side>_allocs" (allocations per
// message); bench/report.py reads them as the sides of the path.
#ifndef KQ_OSAL_BENCH_SUPPORT_BUSY_LOOP_H
#define KQ_OSAL_BENCH_SUPPORT_BUSY_LOOP_H

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/bench_support.h"
#include "support/loops.h"
#include "support/producer_team.h"

namespace kq_bench {

// One side of a busy pair: its loop, how a producer posts its batch, and
// the count of jobs run (incremented with release order, once per job).
struct BusySide {
  std::string name;                     // "lib", "raw", "samejob", "uv"
  asio::io_context* io;                 // null for a loop that is not Asio's
  std::function<void(int)> post_batch;  // post_batch(producer index)
  const std::atomic<uint64_t>* consumed;
  // For a loop that is not Asio's: queues a job on it (the blocker's).
  std::function<void(std::function<void()>)> post_to_loop = nullptr;
};

inline void MeasureBusyLoop(benchmark::State& state,
                            std::vector<BusySide>& sides, int producers,
                            int per_producer) {
  LoopBlocker blocker;
  ProducerTeam team(producers);
  const uint64_t per_round =
      static_cast<uint64_t>(producers) * static_cast<uint64_t>(per_producer);
  const size_t count = sides.size();
  std::vector<std::vector<int64_t>> round_ps(count);
  std::vector<uint64_t> allocations(count, 0);
  auto round = [&](size_t i) {
    BusySide& side = sides[i];
    if (side.io != nullptr) {
      blocker.Block(*side.io);
    } else {
      blocker.Block(side.post_to_loop);
    }
    const uint64_t target = side.consumed->load() + per_round;
    const uint64_t before = AllocationCount();
    const int64_t posting = team.Run(side.post_batch);
    const int64_t released_at = NowNs();
    blocker.Release();
    SpinUntil(
        [&] {
          return side.consumed->load(std::memory_order_acquire) >= target;
        },
        "busy loop drain");
    const int64_t drained = NowNs() - released_at;
    allocations[i] += AllocationCount() - before;
    // Picoseconds per message: a whole-nanosecond figure would round off a
    // few percent of a fast path.
    round_ps[i].push_back((posting + drained) * 1000 /
                          static_cast<int64_t>(per_round));
    return posting + drained;
  };
  // One unmeasured round per side: first touches of the allocator's memory.
  for (size_t i = 0; i < count; ++i) round(i);
  for (std::vector<int64_t>& samples : round_ps) samples.clear();
  std::fill(allocations.begin(), allocations.end(), 0);

  RoundOrder order(count);
  for (auto _ : state) {
    int64_t total = 0;
    for (size_t i : order.Next()) total += round(i);
    state.SetIterationTime(static_cast<double>(total) * 1e-9 /
                           static_cast<double>(per_round * count));
    Heartbeat();
  }
  for (size_t i = 0; i < count; ++i) {
    const double messages = static_cast<double>(round_ps[i].size()) *
                            static_cast<double>(per_round);
    state.counters[sides[i].name + "_ns"] =
        Summarize(round_ps[i]).median_ns / 1000.0;
    state.counters[sides[i].name + "_allocs"] =
        static_cast<double>(allocations[i]) / messages;
  }
}

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_BUSY_LOOP_H
