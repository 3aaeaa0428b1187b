// SPDX-License-Identifier: MIT
// kq_executor::Invoke against asio::post of a lambda that captures a message
// of the same size, into a plain io_context on a plain thread.
//
//   invoke_<size>_busy_<n>p   n producers post into a loop that is kept
//                             running, so no post has to wake it; the time
//                             per message covers posting and working the
//                             queue off. A third side posts the job
//                             the library builds (a std::function and the
//                             message) through raw asio::post. The sides
//                             run round by round in one benchmark
//                             (support/busy_loop.h).
//   invoke_<size>_idle        one post into a sleeping loop: from the call
//                             until the job runs, wake-up included.
//   invoke_12B_pingpong       round trip between two loops, each side
//                             posting to the other; median and p99.
#include <asio/post.hpp>

#include "kq_osal/executor.h"
#include "support/bench_support.h"
#include "support/busy_loop.h"
#include "support/loops.h"
#include "support/ping_pong.h"

namespace kq_bench {
namespace {

using kq::osal::kq_mq_msg;
using kq::osal::kq_mq_msg_ex;

// The job's work, identical on both sides: fold the message in and count it.
struct Sink {
  std::atomic<uint64_t> consumed{0};
  std::atomic<int64_t> ran_at{0};
  uint32_t checksum = 0;  // loop thread only

  template <typename Message>
  void Consume(const Message& msg) {
    checksum += msg.type;
    consumed.store(consumed.load(std::memory_order_relaxed) + 1,
                   std::memory_order_release);
  }
  template <typename Message>
  void ConsumeStamped(const Message& msg) {
    ran_at.store(NowNs(), std::memory_order_relaxed);
    Consume(msg);
  }
};

// The way users write it: a lambda that captures one pointer.
struct LibSide {
  using Loop = LibLoop;
  template <typename Message>
  static void Post(Loop& loop, Sink* sink, const Message& msg) {
    loop.executor().Invoke(
        [sink](const Message& m) {
          sink->Consume(m);
          return 0;
        },
        msg);
  }
  template <typename Message>
  static void PostStamped(Loop& loop, Sink* sink, const Message& msg) {
    loop.executor().Invoke(
        [sink](const Message& m) {
          sink->ConsumeStamped(m);
          return 0;
        },
        msg);
  }
};

struct RawSide {
  using Loop = RawLoop;
  template <typename Message>
  static void Post(Loop& loop, Sink* sink, const Message& msg) {
    asio::post(loop.io(), [sink, msg] { sink->Consume(msg); });
  }
  template <typename Message>
  static void PostStamped(Loop& loop, Sink* sink, const Message& msg) {
    asio::post(loop.io(), [sink, msg] { sink->ConsumeStamped(msg); });
  }
};

// Raw asio::post of the job that Invoke builds: the std::function the
// caller hands over, and the message beside it.
struct SameJobSide {
  using Loop = RawLoop;
  template <typename Message>
  static void Post(Loop& loop, Sink* sink, const Message& msg) {
    std::function<int(const Message&)> fn = [sink](const Message& m) {
      sink->Consume(m);
      return 0;
    };
    asio::post(loop.io(), [fn = std::move(fn), msg] { fn(msg); });
  }
};

// One round posts kPerProducer messages from every producer.
constexpr int kPerProducer = 1000;

template <typename Side, typename Message>
BusySide MakeBusySide(const std::string& name, typename Side::Loop& loop,
                      Sink& sink) {
  return BusySide{name, &loop.io(),
                  [&loop, &sink](int index) {
                    Message msg{};
                    msg.type = static_cast<uint32_t>(index);
                    for (int i = 0; i < kPerProducer; ++i)
                      Side::Post(loop, &sink, msg);
                  },
                  &sink.consumed};
}

// The three sides of a busy path, round by round in a shuffled order.
template <typename Message>
void InvokeBusy(benchmark::State& state, int producers) {
  LibLoop lib_loop(0);
  RawLoop raw_loop(0);
  Sink lib_sink, raw_sink, same_sink;
  std::vector<BusySide> sides = {
      MakeBusySide<LibSide, Message>("lib", lib_loop, lib_sink),
      MakeBusySide<RawSide, Message>("raw", raw_loop, raw_sink),
      MakeBusySide<SameJobSide, Message>("samejob", raw_loop, same_sink)};
  MeasureBusyLoop(state, sides, producers, kPerProducer);
  benchmark::DoNotOptimize(lib_sink.checksum + raw_sink.checksum +
                           same_sink.checksum);
}

template <typename Side, typename Message>
void InvokeIdle(benchmark::State& state) {
  typename Side::Loop loop(0);
  ScopedPin pin(1);
  Sink sink;
  Message msg{};
  uint64_t allocations = 0;
  uint64_t messages = 0;
  for (auto _ : state) {
    // Long enough for the loop to have gone back to sleep after the last job.
    PauseNs(50000);
    const uint64_t target = sink.consumed.load() + 1;
    const uint64_t before = AllocationCount();
    const int64_t posted_at = NowNs();
    Side::PostStamped(loop, &sink, msg);
    allocations += AllocationCount() - before;
    SpinUntil(
        [&] { return sink.consumed.load(std::memory_order_acquire) >= target; },
        "invoke idle job");
    ++messages;
    state.SetIterationTime(
        static_cast<double>(sink.ran_at.load(std::memory_order_relaxed) -
                            posted_at) *
        1e-9);
    Heartbeat();
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(allocations) / static_cast<double>(messages);
}

void LibInvokePingPong(benchmark::State& state) {
  LibLoop a(0);
  LibLoop b(1);
  InvokePingPong game;
  game.a = &a.executor();
  game.b = &b.executor();
  RunPingPong(state, game);
}

void RawPostPingPong(benchmark::State& state) {
  RawLoop a(0);
  RawLoop b(1);
  PostPingPong game;
  game.a = &a.io();
  game.b = &b.io();
  RunPingPong(state, game);
}

template <typename Message>
void RegisterSize(const std::string& size) {
  const int64_t busy_rounds = Scaled(300, 40);
  for (int producers : {1, 2, 4}) {
    const std::string path =
        "invoke_" + size + "_busy_" + std::to_string(producers) + "p";
    benchmark::RegisterBenchmark(PairedName(path).c_str(), InvokeBusy<Message>,
                                 producers)
        ->UseManualTime()
        ->Iterations(busy_rounds)
        ->Unit(benchmark::kNanosecond);
  }
  const std::string idle = "invoke_" + size + "_idle";
  const int64_t idle_posts = Scaled(2000, 300);
  benchmark::RegisterBenchmark(LibName(idle).c_str(),
                               InvokeIdle<LibSide, Message>)
      ->UseManualTime()
      ->Iterations(idle_posts)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(RawName(idle).c_str(),
                               InvokeIdle<RawSide, Message>)
      ->UseManualTime()
      ->Iterations(idle_posts)
      ->Unit(benchmark::kNanosecond);
}

const bool invoke_registered = AddRegistration([] {
  RegisterSize<kq_mq_msg>("12B");
  RegisterSize<kq_mq_msg_ex>("280B");
  const int64_t batches = Scaled(12, 3);
  benchmark::RegisterBenchmark(LibName("invoke_12B_pingpong").c_str(),
                               LibInvokePingPong)
      ->UseManualTime()
      ->Iterations(batches)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(RawName("invoke_12B_pingpong").c_str(),
                               RawPostPingPong)
      ->UseManualTime()
      ->Iterations(batches)
      ->Unit(benchmark::kNanosecond);
});

}  // namespace
}  // namespace kq_bench
