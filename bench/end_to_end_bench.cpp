// SPDX-License-Identifier: MIT
// The job queue timed end to end: every round's clock stops when the loop
// has run the round's last job (support/end_to_end.h), so the rows see what
// the loop pays per job, which the busy rows keep out of their window.
//
//   post_e2e_<16B,200B>_<n>p  n unpinned producers post a share of a
//                             round's jobs each (a callable of 16 or 200
//                             bytes) into a loop that starts the round
//                             asleep: Post() vs asio::post() into a plain
//                             io_context; for the record, libuv's locked
//                             queue + uv_async_send() (support/uv_loop.h)
//                             and a floor, a bare lock-free queue with one
//                             eventfd write per batch
//                             (support/floor_loop.h).
//   invoke_12B_e2e_<n>p       the same with Invoke() of a 12-byte message,
//                             vs asio::post() of a lambda holding the
//                             message and vs asio::post() of the job that
//                             Invoke() builds (a std::function beside the
//                             message).
//   post_self                 a job on the loop posts a burst of jobs to its
//                             own loop, until the last has run: Post() vs
//                             asio::post() from the loop's thread.
//   post_idle                 one post into a sleeping loop, until the job
//                             runs: wake-up latency, median and p99.
//
// Every library side is a function of the executor, and every row is
// registered once per entry of kLanes, which configures the executor before
// its Run(): a row of another configuration of the library is one more
// entry there, measured beside the same baselines.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kq_osal/executor.h"
#include "support/bench_support.h"
#include "support/end_to_end.h"
#include "support/floor_loop.h"
#include "support/loops.h"
#include "support/paired.h"
#include "support/producer_team.h"
#include "support/uv_loop.h"

namespace kq_bench {
namespace {

using kq::osal::kq_mq_msg;

// A configuration of the library whose rows are registered: the suffix of
// their paths, the executor's set-up before Run(), and whether all rows are
// (else the 16-byte posts and the self-posts only).
struct Lane {
  const char* suffix;
  ExecutorSetup setup;
  bool all_rows;
};
const Lane kLanes[] = {
    {"", nullptr, true},  // the default
    {"_lane",
     [](BenchExecutor& executor) {
       executor.SetJobLane(kq::osal::JOB_LANE_BATCHED);
     },
     true},
    // The default lane with a slow-job threshold that no job reaches: what
    // reading the clock around every job costs.
    {"_slowjobs",
     [](BenchExecutor& executor) {
       executor.SetSlowJobThreshold(std::chrono::seconds(10));
     },
     false},
};

using Job16 = SizedJob<16>;
using Job200 = SizedJob<200>;
static_assert(sizeof(Job16) == 16 && sizeof(Job200) == 200,
              "the rows name their callables' sizes");

// Posts @p jobs jobs as producer @p producer.
using PostBatch = std::function<void(int producer, int jobs)>;

// --- the sides' posts ----------------------------------------------------

template <class Job>
PostBatch LibPost(BenchExecutor& executor, RoundSink& sink) {
  return [&executor, &sink](int producer, int jobs) {
    const Job job = MakeJob<Job>(sink, producer);
    for (int i = 0; i < jobs; ++i) executor.Post(job);
  };
}

template <class Job>
PostBatch RawPost(asio::io_context& io, RoundSink& sink) {
  return [&io, &sink](int producer, int jobs) {
    const Job job = MakeJob<Job>(sink, producer);
    for (int i = 0; i < jobs; ++i) asio::post(io, job);
  };
}

template <class Job>
PostBatch UvPost(UvLoop& uv, RoundSink& sink) {
  return [&uv, &sink](int producer, int jobs) {
    const Job job = MakeJob<Job>(sink, producer);
    for (int i = 0; i < jobs; ++i) uv.Post(job);
  };
}

template <class Job>
PostBatch FloorPost(FloorLoop<Job>& floor, RoundSink& sink) {
  return [&floor, &sink](int producer, int jobs) {
    const Job job = MakeJob<Job>(sink, producer);
    for (int i = 0; i < jobs; ++i) floor.Post(producer, job);
  };
}

kq_mq_msg MessageOf(int producer) {
  return kq_mq_msg{static_cast<uint32_t>(producer), 0, 0};
}

// The way users write it: a lambda that captures one pointer.
PostBatch LibInvoke(BenchExecutor& executor, RoundSink& sink) {
  return [&executor, &sink](int producer, int jobs) {
    const kq_mq_msg msg = MessageOf(producer);
    for (int i = 0; i < jobs; ++i) {
      executor.Invoke(
          [&sink](const kq_mq_msg& m) {
            sink.Consume(m.type);
            return 0;
          },
          msg);
    }
  };
}

PostBatch RawInvoke(asio::io_context& io, RoundSink& sink) {
  return [&io, &sink](int producer, int jobs) {
    const kq_mq_msg msg = MessageOf(producer);
    for (int i = 0; i < jobs; ++i) {
      asio::post(io, [&sink, msg] { sink.Consume(msg.type); });
    }
  };
}

// Raw asio::post of the job that Invoke() builds: the caller's
// std::function and the message beside it.
PostBatch SameJobInvoke(asio::io_context& io, RoundSink& sink) {
  return [&io, &sink](int producer, int jobs) {
    const kq_mq_msg msg = MessageOf(producer);
    for (int i = 0; i < jobs; ++i) {
      std::function<int(const kq_mq_msg&)> fn = [&sink](const kq_mq_msg& m) {
        sink.Consume(m.type);
        return 0;
      };
      asio::post(io, [fn = std::move(fn), msg] { fn(msg); });
    }
  };
}

// --- rounds with producers ----------------------------------------------

// A round's jobs, shared among the producers.
int PerProducer(int producers) {
  return static_cast<int>(Scaled(200000, 20000)) / producers;
}

// From the first producer's start until the loop has run the round's last
// job.
RoundSide TeamSide(const std::string& name, ProducerTeam& team, int producers,
                   int per_producer, RoundSink& sink, PostBatch post) {
  return RoundSide{
      name, [&team, &sink, producers, per_producer, post = std::move(post)] {
        sink.Arm(static_cast<uint64_t>(producers) *
                 static_cast<uint64_t>(per_producer));
        team.Run([&](int index) { post(index, per_producer); });
        return sink.WaitDone("end-to-end round") - team.FirstStart();
      }};
}

template <class Job>
void PostEndToEnd(benchmark::State& state, ExecutorSetup setup, int producers) {
  const int per_producer = PerProducer(producers);
  LibLoop lib_loop(0, setup);
  RawLoop raw_loop(0);
  UvLoop uv_loop(0);
  FloorLoop<Job> floor_loop(0, producers, per_producer);
  ProducerTeam team(producers, /*pinned=*/false);
  RoundSink lib, raw, uv, floor;
  std::vector<RoundSide> sides = {
      TeamSide("lib", team, producers, per_producer, lib,
               LibPost<Job>(lib_loop.executor(), lib)),
      TeamSide("raw", team, producers, per_producer, raw,
               RawPost<Job>(raw_loop.io(), raw)),
      TeamSide("uv", team, producers, per_producer, uv,
               UvPost<Job>(uv_loop, uv)),
      TeamSide("floor", team, producers, per_producer, floor,
               FloorPost<Job>(floor_loop, floor))};
  MeasureRounds(
      state, sides,
      static_cast<uint64_t>(producers) * static_cast<uint64_t>(per_producer));
  benchmark::DoNotOptimize(lib.checksum() + raw.checksum() + uv.checksum() +
                           floor.checksum());
}

void InvokeEndToEnd(benchmark::State& state, ExecutorSetup setup,
                    int producers) {
  const int per_producer = PerProducer(producers);
  LibLoop lib_loop(0, setup);
  RawLoop raw_loop(0);
  ProducerTeam team(producers, /*pinned=*/false);
  RoundSink lib, raw, same;
  std::vector<RoundSide> sides = {
      TeamSide("lib", team, producers, per_producer, lib,
               LibInvoke(lib_loop.executor(), lib)),
      TeamSide("raw", team, producers, per_producer, raw,
               RawInvoke(raw_loop.io(), raw)),
      TeamSide("samejob", team, producers, per_producer, same,
               SameJobInvoke(raw_loop.io(), same))};
  MeasureRounds(
      state, sides,
      static_cast<uint64_t>(producers) * static_cast<uint64_t>(per_producer));
  benchmark::DoNotOptimize(lib.checksum() + raw.checksum() + same.checksum());
}

// --- a loop posting to itself ---------------------------------------------

// Jobs of one burst: their blocks stay within one thread's block cache.
constexpr int kBurst = 1000;

// From the burst job's start on the loop until the last job it posted ran.
RoundSide SelfSide(const std::string& name, RoundSink& sink,
                   std::function<void()> start_burst) {
  return RoundSide{name, [&sink, start_burst = std::move(start_burst)] {
                     sink.Arm(kBurst);
                     start_burst();
                     return sink.WaitDone("self-post burst") - sink.StartedAt();
                   }};
}

std::function<void()> LibSelfBurst(BenchExecutor& executor, RoundSink& sink) {
  return [&executor, &sink] {
    executor.Post([&executor, &sink] {
      sink.StampStart();
      const Job16 job = MakeJob<Job16>(sink, 1);
      for (int i = 0; i < kBurst; ++i) executor.Post(job);
    });
  };
}

std::function<void()> RawSelfBurst(asio::io_context& io, RoundSink& sink) {
  return [&io, &sink] {
    asio::post(io, [&io, &sink] {
      sink.StampStart();
      const Job16 job = MakeJob<Job16>(sink, 1);
      for (int i = 0; i < kBurst; ++i) asio::post(io, job);
    });
  };
}

void PostSelf(benchmark::State& state, ExecutorSetup setup) {
  LibLoop lib_loop(0, setup);
  RawLoop raw_loop(0);
  RoundSink lib, raw;
  std::vector<RoundSide> sides = {
      SelfSide("lib", lib, LibSelfBurst(lib_loop.executor(), lib)),
      SelfSide("raw", raw, RawSelfBurst(raw_loop.io(), raw))};
  MeasureRounds(state, sides, kBurst);
  benchmark::DoNotOptimize(lib.checksum() + raw.checksum());
}

// --- wake-up of a sleeping loop -------------------------------------------

struct IdleSink {
  std::atomic<uint64_t> consumed{0};
  std::atomic<int64_t> ran_at{0};
};

// From the post until the job runs, into a loop that has gone to sleep.
template <class PostFn>
int64_t IdleOnce(IdleSink& sink, const PostFn& post) {
  PauseNs(50000);
  const uint64_t target = sink.consumed.load() + 1;
  const int64_t posted_at = NowNs();
  post();
  SpinUntil(
      [&] { return sink.consumed.load(std::memory_order_acquire) >= target; },
      "post idle job");
  return sink.ran_at.load(std::memory_order_relaxed) - posted_at;
}

// The job: stamp, then count (the count publishes the stamp).
void RunIdleJob(IdleSink& sink) {
  sink.ran_at.store(NowNs(), std::memory_order_relaxed);
  sink.consumed.fetch_add(1, std::memory_order_release);
}

std::function<int64_t()> LibIdle(BenchExecutor& executor, IdleSink& sink) {
  return [&executor, &sink] {
    return IdleOnce(sink,
                    [&] { executor.Post([&sink] { RunIdleJob(sink); }); });
  };
}

std::function<int64_t()> RawIdle(asio::io_context& io, IdleSink& sink) {
  return [&io, &sink] {
    return IdleOnce(sink,
                    [&] { asio::post(io, [&sink] { RunIdleJob(sink); }); });
  };
}

void PostIdle(benchmark::State& state, ExecutorSetup setup) {
  LibLoop lib_loop(0, setup);
  RawLoop raw_loop(0);
  ScopedPin pin(1);
  IdleSink lib, raw;
  std::vector<PairedSide> sides = {{"lib", LibIdle(lib_loop.executor(), lib)},
                                   {"raw", RawIdle(raw_loop.io(), raw)}};
  MeasurePaired(state, sides, 20);
}

// --- registration ----------------------------------------------------------

template <class Body, class... Args>
void Register(const std::string& path, int64_t iterations, Body body,
              Args... args) {
  benchmark::RegisterBenchmark(PairedName(path).c_str(), body, args...)
      ->UseManualTime()
      ->Iterations(iterations)
      ->Unit(benchmark::kNanosecond);
}

const bool registered = AddRegistration([] {
  const int64_t rounds = Scaled(15, 5);
  for (const Lane& lane : kLanes) {
    const std::string suffix = lane.suffix;
    for (int producers : {1, 4, 8}) {
      const std::string p = "_" + std::to_string(producers) + "p";
      Register("post_e2e_16B" + p + suffix, rounds, PostEndToEnd<Job16>,
               lane.setup, producers);
      if (!lane.all_rows) continue;
      Register("post_e2e_200B" + p + suffix, rounds, PostEndToEnd<Job200>,
               lane.setup, producers);
      Register("invoke_12B_e2e" + p + suffix, rounds, InvokeEndToEnd,
               lane.setup, producers);
    }
    Register("post_self" + suffix, Scaled(1000, 100), PostSelf, lane.setup);
    if (!lane.all_rows) continue;
    Register("post_idle" + suffix, Scaled(100, 15), PostIdle, lane.setup);
  }
});

}  // namespace
}  // namespace kq_bench
