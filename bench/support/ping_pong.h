// SPDX-License-Identifier: MIT
// Round trips between two loops, each side posting to the other. A batch
// starts with a warm-up whose trips are dropped; every further trip is one
// latency sample, so a run reports the median and the 99th percentile.
#ifndef KQ_OSAL_BENCH_SUPPORT_PING_PONG_H
#define KQ_OSAL_BENCH_SUPPORT_PING_PONG_H

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <vector>

#include "kq_osal/executor.h"
#include "support/bench_support.h"
#include "support/loops.h"

namespace kq_bench {

using kq::osal::kq_mq_msg;

struct PingPong {
  std::vector<int64_t> samples;
  int warmup = 0;
  int remaining = 0;
  int64_t sent_at = 0;
  Completion done;

  // On loop A, when the pong has come back. Returns false when the batch
  // is complete.
  bool Returned(int64_t now) {
    if (warmup > 0) {
      --warmup;
    } else {
      samples.push_back(now - sent_at);
    }
    if (--remaining == 0) {
      done.Signal();
      return false;
    }
    sent_at = NowNs();
    return true;
  }
};

struct InvokePingPong : PingPong {
  BenchExecutor* a = nullptr;
  BenchExecutor* b = nullptr;

  void Ping(const kq_mq_msg& msg) {
    b->Invoke(
        [this](const kq_mq_msg& m) {
          a->Invoke(
              [this](const kq_mq_msg& back) {
                if (Returned(NowNs())) Ping(back);
                return 0;
              },
              m);
          return 0;
        },
        msg);
  }
  void Kick(const kq_mq_msg& msg) {
    a->Invoke(
        [this](const kq_mq_msg& m) {
          sent_at = NowNs();
          Ping(m);
          return 0;
        },
        msg);
  }
};

struct PostPingPong : PingPong {
  asio::io_context* a = nullptr;
  asio::io_context* b = nullptr;

  void Ping(const kq_mq_msg& msg) {
    asio::post(*b, [this, msg] {
      asio::post(*a, [this, msg] {
        if (Returned(NowNs())) Ping(msg);
      });
    });
  }
  void Kick(const kq_mq_msg& msg) {
    asio::post(*a, [this, msg] {
      sent_at = NowNs();
      Ping(msg);
    });
  }
};

template <typename Game>
inline void RunPingPong(benchmark::State& state, Game& game) {
  const int batch = static_cast<int>(Scaled(2000, 200));
  const int warmup = 100;
  LatencyRecorder recorder;
  uint64_t allocations = 0;
  uint64_t trips = 0;
  game.samples.reserve(static_cast<size_t>(batch));
  for (auto _ : state) {
    game.samples.clear();
    game.warmup = warmup;
    game.remaining = warmup + batch;
    const uint64_t before = AllocationCount();
    game.Kick(kq_mq_msg{});
    game.done.Wait("ping-pong batch");
    allocations += AllocationCount() - before;
    trips += static_cast<uint64_t>(warmup + batch);
    recorder.AddBatch(state, game.samples);
  }
  recorder.Finish(state);
  state.counters["allocs_per_op"] =
      static_cast<double>(allocations) / static_cast<double>(trips);
}

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_PING_PONG_H
