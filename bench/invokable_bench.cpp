// kq_invokable::Invoke, which copies the caller's buffer, against
// asio::post of a lambda that captures a copy of the same buffer; both post
// into a loop that is kept running (see support/busy_loop.h).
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

void LibInvokableInvoke(benchmark::State& state, uint32_t length) {
  LibLoop loop(0);
  const kq::osal::kq_invokable invokable(loop.shared());
  ByteSink sink;
  const std::vector<uint8_t> buffer(length, 7);
  const std::function<void(int)> post_batch = [&](int) {
    for (int i = 0; i < kPerProducer; ++i) {
      invokable.Invoke(
          [&sink](uint32_t, const void* data, uint32_t size) {
            sink.Consume(data, size);
            return 0;
          },
          0, buffer.data(), length);
    }
  };
  MeasureBusyLoop(state, loop.io(), 1, kPerProducer, post_batch, sink.consumed);
  benchmark::DoNotOptimize(sink.checksum);
}

void RawPostCopy(benchmark::State& state, uint32_t length) {
  RawLoop loop(0);
  ByteSink sink;
  const std::vector<uint8_t> buffer(length, 7);
  const std::function<void(int)> post_batch = [&](int) {
    for (int i = 0; i < kPerProducer; ++i) {
      std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
      std::memcpy(copy.get(), buffer.data(), length);
      asio::post(loop.io(), [&sink, copy = std::move(copy), length] {
        sink.Consume(copy.get(), length);
      });
    }
  };
  MeasureBusyLoop(state, loop.io(), 1, kPerProducer, post_batch, sink.consumed);
  benchmark::DoNotOptimize(sink.checksum);
}

const bool registered = AddRegistration([] {
  const int64_t rounds = Scaled(300, 40);
  for (uint32_t length : {64u, 4096u}) {
    const std::string path =
        "invokable_" + (length == 64 ? std::string("64B") : std::string("4KiB"));
    benchmark::RegisterBenchmark(LibName(path).c_str(), LibInvokableInvoke, length)
        ->UseManualTime()
        ->Iterations(rounds)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(RawName(path).c_str(), RawPostCopy, length)
        ->UseManualTime()
        ->Iterations(rounds)
        ->Unit(benchmark::kNanosecond);
  }
});

}  // namespace
}  // namespace kq_bench
