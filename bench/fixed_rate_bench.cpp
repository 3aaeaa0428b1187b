// SPDX-License-Identifier: MIT
// Fixed-rate timer against the repeat-after-notification mode.
//
//   timer_fixed_rate_1ms  10,000 periods of 1 ms, each notification busy
//                         for 0.5 ms. TIMER_MODE_FIXED_RATE: how late the
//                         first notification at or after start + 10,000 ms
//                         comes ("lib_late_ms", goal: within one period;
//                         "coalesced" counts the periods merged because the
//                         loop woke late). TIMER_MODE_REPEAT: how late its
//                         10,000th notification comes ("raw_late_ms"), its
//                         periods stretched by the notification's cost. The
//                         modes run by turns, the first changing every round.
//
// One repetition of one round whatever --benchmark_repetitions says: a round
// takes about 25 s (10 s of fixed rate, 15 s of repeat mode), and both
// figures are drifts over 10,000 periods, each already the sum of 10,000
// samples, not one noisy sample that a median would need to tame. The
// counters are that one round's figures; bench/report.py reads the single
// run when there is no median.
#include <asio/post.hpp>
#include <chrono>
#include <string>

#include "kq_osal/executor.h"
#include "support/bench_support.h"
#include "support/loops.h"

namespace kq_bench {
namespace {

using kq::osal::TIMER_MODE_FIXED_RATE;
using kq::osal::TIMER_MODE_REPEAT;
using kq::osal::TimerMode;

// Late of the last of @p periods notifications, in ms.
double LateMs(LibLoop& loop, TimerMode mode, int periods, int* notified) {
  Completion done;
  int64_t start = 0;
  int64_t last = 0;
  int count = 0;
  kq::osal::kq_timer_handle id;
  BenchExecutor* const executor = &loop.executor();
  asio::post(loop.io(), [&] {
    start = NowNs();
    const int64_t end = start + int64_t{periods} * 1000000;
    id = executor->StartTimer(std::chrono::milliseconds(1), mode, [&, end] {
      ++count;
      const bool over =
          mode == TIMER_MODE_FIXED_RATE ? NowNs() >= end : count == periods;
      if (over) {
        last = NowNs();
        executor->StopTimer(id);
        done.Signal();
        return;
      }
      PauseNs(500000);
      Heartbeat();
    });
  });
  done.Wait("fixed-rate periods", std::chrono::seconds(120));
  *notified = count;
  return static_cast<double>(last - start - int64_t{periods} * 1000000) / 1e6;
}

void FixedRate(benchmark::State& state) {
  LibLoop loop(0);
  const int periods = static_cast<int>(Scaled(10000, 1000));
  std::vector<int64_t> fixed_us, repeat_us;
  int64_t coalesced = 0;
  bool fixed_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool fixed = (k == 0) == fixed_first;
      int notified = 0;
      const double late =
          LateMs(loop, fixed ? TIMER_MODE_FIXED_RATE : TIMER_MODE_REPEAT,
                 periods, &notified);
      if (fixed) coalesced += periods - notified;
      (fixed ? fixed_us : repeat_us)
          .push_back(static_cast<int64_t>(late * 1000.0));
    }
    fixed_first = !fixed_first;
    state.SetIterationTime(1e-3 * static_cast<double>(fixed_us.back()) / 1e3);
  }
  state.counters["lib_late_ms"] = Summarize(fixed_us).median_ns / 1e3;
  state.counters["raw_late_ms"] = Summarize(repeat_us).median_ns / 1e3;
  state.counters["coalesced"] =
      static_cast<double>(coalesced) / static_cast<double>(fixed_us.size());
}

const bool fixed_rate_registered = AddRegistration([] {
  benchmark::RegisterBenchmark("timer_fixed_rate_1ms/modes", FixedRate)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
});

}  // namespace
}  // namespace kq_bench
