// Measures messages posted into a loop that is kept running: a job blocks
// the loop, the producers post their batches at the same moment, then the
// loop is released and works the queue off. No post has to wake the loop.
// The time per message is the posting window plus the drain, divided by the
// number of messages; allocations are counted over the same window.
#ifndef KQ_OSAL_BENCH_SUPPORT_BUSY_LOOP_H
#define KQ_OSAL_BENCH_SUPPORT_BUSY_LOOP_H

#include <atomic>
#include <cstdint>
#include <functional>

#include <asio/io_context.hpp>

#include "support/bench_support.h"
#include "support/loops.h"
#include "support/producer_team.h"

namespace kq_bench {

// @p post_batch(index) posts @p per_producer messages; each job increments
// @p consumed (release order) once.
inline void MeasureBusyLoop(benchmark::State& state, asio::io_context& io,
                            int producers, int per_producer,
                            const std::function<void(int)>& post_batch,
                            const std::atomic<uint64_t>& consumed) {
  LoopBlocker blocker;
  ProducerTeam team(producers);
  const uint64_t per_round = static_cast<uint64_t>(producers) *
                             static_cast<uint64_t>(per_producer);
  uint64_t allocations = 0;
  uint64_t messages = 0;
  for (auto _ : state) {
    blocker.Block(io);
    const uint64_t target = consumed.load() + per_round;
    const uint64_t before = AllocationCount();
    const int64_t posting = team.Run(post_batch);
    const int64_t released_at = NowNs();
    blocker.Release();
    SpinUntil([&] { return consumed.load(std::memory_order_acquire) >= target; },
              "busy loop drain");
    const int64_t drained = NowNs() - released_at;
    allocations += AllocationCount() - before;
    messages += per_round;
    state.SetIterationTime(static_cast<double>(posting + drained) * 1e-9 /
                           static_cast<double>(per_round));
    Heartbeat();
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(allocations) / static_cast<double>(messages);
}

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_BUSY_LOOP_H
