// SPDX-License-Identifier: MIT
// kq_executor::Post() and Call() against raw Asio doing the same.
//
//   post_busy_<n>p      n producers post a lambda (one pointer and a 32-bit
//                       value) into a loop kept running: Post() vs
//                       asio::post() of the same lambda into a plain
//                       io_context (support/busy_loop.h, sides by turns);
//                       for the record, a third side posts the same lambda
//                       to a libuv loop through a locked queue and
//                       uv_async_send() (support/uv_loop.h), end to end.
//   post_idle           one post into a sleeping loop, until the job runs.
//   call_roundtrip      Call(f).get() from a plain thread vs asio::post() of
//                       a lambda owning a std::promise, and get().
//
// The idle and round-trip paths measure their sides in one benchmark too:
// every round runs a batch of each side, the first side changing every
// round, and reports "<side>_ns" (median per operation) and
// "<side>_allocs" (allocations per operation, on every thread).
#include <asio/post.hpp>
#include <future>
#include <string>
#include <vector>

#include "kq_osal/executor.h"
#include "support/bench_support.h"
#include "support/busy_loop.h"
#include "support/loops.h"
#include "support/uv_loop.h"

namespace kq_bench {
namespace {

struct Sink {
  std::atomic<uint64_t> consumed{0};
  std::atomic<int64_t> ran_at{0};
  uint32_t checksum = 0;  // loop thread only

  void Consume(uint32_t value) {
    checksum += value;
    consumed.store(consumed.load(std::memory_order_relaxed) + 1,
                   std::memory_order_release);
  }
};

constexpr int kPerProducer = 1000;

void PostBusy(benchmark::State& state, int producers) {
  LibLoop lib_loop(0);
  RawLoop raw_loop(0);
  UvLoop uv_loop(0);
  Sink lib_sink, raw_sink, uv_sink;
  BenchExecutor* const executor = &lib_loop.executor();
  asio::io_context* const raw_io = &raw_loop.io();
  std::vector<BusySide> sides = {
      BusySide{"lib", &lib_loop.io(),
               [executor, sink = &lib_sink](int index) {
                 const uint32_t value = static_cast<uint32_t>(index);
                 for (int i = 0; i < kPerProducer; ++i)
                   executor->Post([sink, value] { sink->Consume(value); });
               },
               &lib_sink.consumed},
      BusySide{"raw", raw_io,
               [raw_io, sink = &raw_sink](int index) {
                 const uint32_t value = static_cast<uint32_t>(index);
                 for (int i = 0; i < kPerProducer; ++i)
                   asio::post(*raw_io, [sink, value] { sink->Consume(value); });
               },
               &raw_sink.consumed},
      BusySide{"uv", nullptr,
               [uv = &uv_loop, sink = &uv_sink](int index) {
                 const uint32_t value = static_cast<uint32_t>(index);
                 for (int i = 0; i < kPerProducer; ++i)
                   uv->Post([sink, value] { sink->Consume(value); });
               },
               &uv_sink.consumed,
               [uv = &uv_loop](std::function<void()> job) {
                 uv->Post(std::move(job));
               }}};
  MeasureBusyLoop(state, sides, producers, kPerProducer);
  benchmark::DoNotOptimize(lib_sink.checksum + raw_sink.checksum +
                           uv_sink.checksum);
}

// One side of a paired path: one operation, returning its time in ns.
struct PairedSide {
  std::string name;
  std::function<int64_t()> once;
};

void MeasurePaired(benchmark::State& state, std::vector<PairedSide>& sides,
                   int per_round) {
  const size_t count = sides.size();
  std::vector<std::vector<int64_t>> samples(count);
  std::vector<uint64_t> allocations(count, 0);
  for (PairedSide& side : sides) {  // warm-up, dropped
    for (int r = 0; r < per_round; ++r) side.once();
  }
  size_t first = 0;
  for (auto _ : state) {
    int64_t total = 0;
    for (size_t k = 0; k < count; ++k) {
      const size_t i = (first + k) % count;
      const uint64_t before = AllocationCount();
      for (int r = 0; r < per_round; ++r) {
        const int64_t ns = sides[i].once();
        samples[i].push_back(ns);
        total += ns;
      }
      allocations[i] += AllocationCount() - before;
    }
    first = (first + 1) % count;
    state.SetIterationTime(static_cast<double>(total) * 1e-9 /
                           static_cast<double>(per_round * count));
    Heartbeat();
  }
  for (size_t i = 0; i < count; ++i) {
    const double ops = static_cast<double>(samples[i].size());
    state.counters[sides[i].name + "_ns"] = Summarize(samples[i]).median_ns;
    state.counters[sides[i].name + "_allocs"] =
        static_cast<double>(allocations[i]) / ops;
  }
}

// From the post until the job runs, into a loop that has gone to sleep.
template <typename PostFn>
int64_t IdleOnce(Sink& sink, PostFn post) {
  PauseNs(50000);
  const uint64_t target = sink.consumed.load() + 1;
  const int64_t posted_at = NowNs();
  post();
  SpinUntil(
      [&] { return sink.consumed.load(std::memory_order_acquire) >= target; },
      "post idle job");
  return sink.ran_at.load(std::memory_order_relaxed) - posted_at;
}

void PostIdle(benchmark::State& state) {
  LibLoop lib_loop(0);
  RawLoop raw_loop(0);
  ScopedPin pin(1);
  Sink lib_sink, raw_sink;
  BenchExecutor* const executor = &lib_loop.executor();
  asio::io_context* const raw_io = &raw_loop.io();
  std::vector<PairedSide> sides = {
      {"lib",
       [&] {
         return IdleOnce(lib_sink, [&] {
           executor->Post([sink = &lib_sink] {
             sink->ran_at.store(NowNs(), std::memory_order_relaxed);
             sink->Consume(1);
           });
         });
       }},
      {"raw", [&] {
         return IdleOnce(raw_sink, [&] {
           asio::post(*raw_io, [sink = &raw_sink] {
             sink->ran_at.store(NowNs(), std::memory_order_relaxed);
             sink->Consume(1);
           });
         });
       }}};
  MeasurePaired(state, sides, 20);
}

void CallRoundTrip(benchmark::State& state) {
  LibLoop lib_loop(0);
  RawLoop raw_loop(0);
  ScopedPin pin(1);
  BenchExecutor* const executor = &lib_loop.executor();
  asio::io_context* const raw_io = &raw_loop.io();
  int value = 0;
  std::vector<PairedSide> sides = {
      {"lib",
       [&] {
         const int64_t start = NowNs();
         value += executor->Call([] { return 1; }).get();
         return NowNs() - start;
       }},
      {"raw", [&] {
         const int64_t start = NowNs();
         std::promise<int> promise;
         std::future<int> future = promise.get_future();
         asio::post(*raw_io, [promise = std::move(promise)]() mutable {
           promise.set_value(1);
         });
         value += future.get();
         return NowNs() - start;
       }}};
  MeasurePaired(state, sides, 50);
  benchmark::DoNotOptimize(value);
}

const bool post_registered = AddRegistration([] {
  const int64_t busy_rounds = Scaled(300, 40);
  for (int producers : {1, 4}) {
    const std::string path = "post_busy_" + std::to_string(producers) + "p";
    benchmark::RegisterBenchmark(PairedName(path).c_str(), PostBusy, producers)
        ->UseManualTime()
        ->Iterations(busy_rounds)
        ->Unit(benchmark::kNanosecond);
  }
  benchmark::RegisterBenchmark(PairedName("post_idle").c_str(), PostIdle)
      ->UseManualTime()
      ->Iterations(Scaled(100, 15))
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(PairedName("call_roundtrip").c_str(),
                               CallRoundTrip)
      ->UseManualTime()
      ->Iterations(Scaled(100, 15))
      ->Unit(benchmark::kNanosecond);
});

}  // namespace
}  // namespace kq_bench
