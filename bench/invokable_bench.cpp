// SPDX-License-Identifier: MIT
// kq_invokable::Invoke, which copies the caller's buffer, against
// asio::post of a lambda that captures a copy of the same buffer; both post
// into a loop that is kept running, round by round in a shuffled order (see
// support/busy_loop.h).
#include <asio/post.hpp>
#include <cstring>
#include <vector>

#include "kq_osal/invokable.h"
#include "support/bench_support.h"
#include "support/busy_loop.h"
#include "support/loops.h"

namespace kq_bench {
namespace {

constexpr int kPerProducer = 1000;

struct ByteSink {
  std::atomic<uint64_t> consumed{0};
  uint32_t checksum = 0;  // loop thread only

  void Consume(const void* data, uint32_t length) {
    checksum += length + static_cast<const uint8_t*>(data)[length - 1];
    consumed.store(consumed.load(std::memory_order_relaxed) + 1,
                   std::memory_order_release);
  }
};

// The library, the raw side and the same-job side of one buffer size, round
// by round in a shuffled order.
void InvokableInvoke(benchmark::State& state, uint32_t length) {
  LibLoop lib_loop(0);
  RawLoop raw_loop(0);
  const kq::osal::kq_invokable invokable(lib_loop.shared());
  ByteSink lib_sink, raw_sink, same_sink;
  const std::vector<uint8_t> buffer(length, 7);
  std::vector<BusySide> sides;
  sides.push_back(
      BusySide{"lib", &lib_loop.io(),
               [&](int) {
                 for (int i = 0; i < kPerProducer; ++i) {
                   invokable.Invoke(
                       [&lib_sink](uint32_t, const void* data, uint32_t size) {
                         lib_sink.Consume(data, size);
                         return 0;
                       },
                       0, buffer.data(), length);
                 }
               },
               &lib_sink.consumed});
  sides.push_back(
      BusySide{"raw", &raw_loop.io(),
               [&](int) {
                 for (int i = 0; i < kPerProducer; ++i) {
                   std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
                   std::memcpy(copy.get(), buffer.data(), length);
                   asio::post(raw_loop.io(),
                              [&raw_sink, copy = std::move(copy), length] {
                                raw_sink.Consume(copy.get(), length);
                              });
                 }
               },
               &raw_sink.consumed});
  // The job that Invoke builds (the caller's std::function beside the copy)
  // through raw asio::post.
  sides.push_back(BusySide{
      "samejob", &raw_loop.io(),
      [&](int) {
        for (int i = 0; i < kPerProducer; ++i) {
          std::function<int(uint32_t, const void*, uint32_t)> fn =
              [&same_sink](uint32_t, const void* data, uint32_t size) {
                same_sink.Consume(data, size);
                return 0;
              };
          std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
          std::memcpy(copy.get(), buffer.data(), length);
          asio::post(raw_loop.io(), [fn = std::move(fn), copy = std::move(copy),
                                     length] { fn(0, copy.get(), length); });
        }
      },
      &same_sink.consumed});
  MeasureBusyLoop(state, sides, 1, kPerProducer);
  benchmark::DoNotOptimize(lib_sink.checksum + raw_sink.checksum +
                           same_sink.checksum);
}

const bool invokable_registered = AddRegistration([] {
  const int64_t rounds = Scaled(300, 40);
  for (uint32_t length : {64u, 4096u}) {
    const std::string path =
        "invokable_" +
        (length == 64 ? std::string("64B") : std::string("4KiB"));
    benchmark::RegisterBenchmark(PairedName(path).c_str(), InvokableInvoke,
                                 length)
        ->UseManualTime()
        ->Iterations(rounds)
        ->Unit(benchmark::kNanosecond);
  }
});

}  // namespace
}  // namespace kq_bench
