// SPDX-License-Identifier: MIT
// Worker pool round trip: from the benchmark thread, a task onto a pool of
// one worker, and its result back to an executor's thread.
//
//   pool_roundtrip   kq_worker_pool::Submit(f, executor, continuation),
//                    until the continuation has run on the executor, against
//                    asio::post() of the same task to an asio::thread_pool
//                    of one thread whose job asio::post()s the result back
//                    to a plain io_context on a plain thread. Both workers
//                    and both loops sleep between round trips, so each side
//                    pays two wake-ups. The sides run a batch each per
//                    round, in a shuffled order, in one benchmark.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "kq_osal/worker_pool.h"
#include "support/bench_support.h"
#include "support/loops.h"

namespace kq_bench {
namespace {

constexpr int kPerRound = 20;

// The task both sides run: a little arithmetic on its input.
int Work(int value) { return value * 3 + 1; }

struct Arrival {
  std::atomic<uint64_t> count{0};
  int checksum = 0;  // written by the loop thread before count

  void Take(int value) {
    checksum += value;
    count.store(count.load(std::memory_order_relaxed) + 1,
                std::memory_order_release);
  }
  void WaitFor(uint64_t target, const char* what) {
    SpinUntil([&] { return count.load(std::memory_order_acquire) >= target; },
              what);
  }
};

void PoolRoundTrip(benchmark::State& state) {
  LibLoop lib_loop(0);
  RawLoop raw_loop(0);
  ScopedPin pin(1);
  kq::osal::kq_worker_pool_options options;
  options.threads = 1;
  auto pool = kq::osal::kq_worker_pool::Create("bench_pool", options);
  if (!pool) std::_Exit(3);
  asio::thread_pool raw_pool(1);
  const std::shared_ptr<kq::osal::kq_executor> executor = lib_loop.shared();
  asio::io_context* const raw_io = &raw_loop.io();
  Arrival lib_arrival, raw_arrival;

  auto lib_once = [&](int i) {
    const uint64_t target = lib_arrival.count.load() + 1;
    const int64_t start = NowNs();
    const bool queued = pool->Submit(
        [i] { return Work(i); }, executor,
        [arrival = &lib_arrival](kq::osal::kq_work_result<int>& result) {
          arrival->Take(result.Value());
        });
    if (!queued) std::_Exit(4);
    lib_arrival.WaitFor(target, "pool continuation");
    return NowNs() - start;
  };
  auto raw_once = [&](int i) {
    const uint64_t target = raw_arrival.count.load() + 1;
    const int64_t start = NowNs();
    asio::post(raw_pool, [i, raw_io, arrival = &raw_arrival] {
      const int value = Work(i);
      asio::post(*raw_io, [value, arrival] { arrival->Take(value); });
    });
    raw_arrival.WaitFor(target, "thread_pool reply");
    return NowNs() - start;
  };

  for (int i = 0; i < kPerRound * 5; ++i) {  // warm-up, dropped
    lib_once(i);
    raw_once(i);
  }
  std::vector<int64_t> lib, raw;
  uint64_t lib_allocs = 0, raw_allocs = 0;
  RoundOrder order(2);
  for (auto _ : state) {
    int64_t total = 0;
    for (size_t side : order.Next()) {
      const uint64_t before = AllocationCount();
      for (int r = 0; r < kPerRound; ++r) {
        // Each worker and loop falls asleep before the next round trip.
        PauseNs(50000);
        const int64_t ns = side == 0 ? lib_once(r) : raw_once(r);
        (side == 0 ? lib : raw).push_back(ns);
        total += ns;
      }
      (side == 0 ? lib_allocs : raw_allocs) += AllocationCount() - before;
    }
    state.SetIterationTime(static_cast<double>(total) * 0.5e-9 / kPerRound);
    Heartbeat();
  }
  state.counters["lib_ns"] = Summarize(lib).median_ns;
  state.counters["raw_ns"] = Summarize(raw).median_ns;
  state.counters["lib_allocs"] =
      static_cast<double>(lib_allocs) / static_cast<double>(lib.size());
  state.counters["raw_allocs"] =
      static_cast<double>(raw_allocs) / static_cast<double>(raw.size());
  pool->Stop(kq::osal::WORKER_POOL_STOP_DRAIN);
  if (!pool->Join(std::chrono::seconds(10))) std::_Exit(5);
  raw_pool.join();
  benchmark::DoNotOptimize(lib_arrival.checksum + raw_arrival.checksum);
}

const bool pool_registered = AddRegistration([] {
  benchmark::RegisterBenchmark(PairedName("pool_roundtrip").c_str(),
                               PoolRoundTrip)
      ->UseManualTime()
      ->Iterations(Scaled(100, 15))
      ->Unit(benchmark::kNanosecond);
});

}  // namespace
}  // namespace kq_bench
