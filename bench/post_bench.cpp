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
//                       The end-to-end rows, post_idle among them, are in
//                       end_to_end_bench.cpp.
//   call_roundtrip      Call(f).get() from a plain thread vs asio::post() of
//                       a lambda owning a std::promise, and get().
//
// The round trip measures its sides in one benchmark too
// (support/paired.h).
#include <asio/post.hpp>
#include <future>
#include <string>
#include <vector>

#include "kq_osal/executor.h"
#include "support/bench_support.h"
#include "support/busy_loop.h"
#include "support/loops.h"
#include "support/paired.h"
#include "support/uv_loop.h"

namespace kq_bench {
namespace {

struct Sink {
  std::atomic<uint64_t> consumed{0};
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
  benchmark::RegisterBenchmark(PairedName("call_roundtrip").c_str(),
                               CallRoundTrip)
      ->UseManualTime()
      ->Iterations(Scaled(100, 15))
      ->Unit(benchmark::kNanosecond);
});

}  // namespace
}  // namespace kq_bench
