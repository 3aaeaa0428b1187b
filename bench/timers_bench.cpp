// SPDX-License-Identifier: MIT
// Executor timers against a raw steady_timer on a plain io_context.
//
//   timer_start_stop[_<n>]  StartTimer + StopTimer on the executor's thread
//                           (the stop is posted, as the library always does)
//                           vs expires_after + async_wait + cancel, with n
//                           other timers active; every cancelled completion
//                           is worked off before the next start. The two
//                           sides run a chain each per round, in an order
//                           shuffled per round, in one benchmark.
//   timer_burst_100         one job starts 100 timers and stops them all
//                           (a state machine resetting), per start+stop
//                           pair, vs 100 raw steady_timers armed and
//                           cancelled; the allocation count shows the
//                           block caches of the waits and stop jobs keeping
//                           up with the burst.
//   timer_lateness_<i>ms    a one-shot timer of i ms: how long after its due
//                           time the notification runs; median and p99.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "support/bench_support.h"
#include "support/loops.h"

namespace kq_bench {
namespace {

constexpr uint16_t kNeverFiresMs = 60000;
constexpr int kChain = 1000;

// A chain of kChain steps, each a job that posts the next, so that the stop
// job and the cancelled completion of one step run before the next step.
struct Chain {
  int remaining = 0;
  int64_t started = 0;
  int64_t ended = 0;
  Completion done;

  bool Next() {
    if (--remaining > 0) return true;
    ended = NowNs();
    done.Signal();
    return false;
  }
};

struct LibTimers {
  LibLoop loop{0};
  std::vector<const void*> background;

  void Step(Chain* chain) {
    BenchExecutor& executor = loop.executor();
    executor.StopTimer(executor.StartTimer(nullptr, kNeverFiresMs, false));
    if (chain->Next()) asio::post(loop.io(), [this, chain] { Step(chain); });
  }
  void StartBackground(int count) {
    Completion started;
    asio::post(loop.io(), [this, count, &started] {
      for (int i = 0; i < count; ++i) {
        background.push_back(
            loop.executor().StartTimer(nullptr, kNeverFiresMs, false));
      }
      started.Signal();
    });
    started.Wait("background timers");
  }
};

struct RawTimers {
  RawLoop loop{0};
  asio::steady_timer timer{loop.io()};
  std::vector<std::unique_ptr<asio::steady_timer>> background;

  void Step(Chain* chain) {
    timer.expires_after(std::chrono::milliseconds(kNeverFiresMs));
    timer.async_wait([](const std::error_code&) {});
    timer.cancel();
    if (chain->Next()) asio::post(loop.io(), [this, chain] { Step(chain); });
  }
  void StartBackground(int count) {
    Completion started;
    asio::post(loop.io(), [this, count, &started] {
      for (int i = 0; i < count; ++i) {
        background.emplace_back(new asio::steady_timer(loop.io()));
        background.back()->expires_after(
            std::chrono::milliseconds(kNeverFiresMs));
        background.back()->async_wait([](const std::error_code&) {});
      }
      started.Signal();
    });
    started.Wait("background timers");
  }
  ~RawTimers() {
    Completion stopped;
    asio::post(loop.io(), [this, &stopped] {
      background.clear();
      stopped.Signal();
    });
    stopped.Wait("raw timers teardown");
  }
};

template <typename Timers>
void RunChain(Timers& timers, Chain& chain, int steps = kChain) {
  chain.remaining = steps;
  chain.started = NowNs();
  asio::post(timers.loop.io(), [&timers, &chain] { timers.Step(&chain); });
  chain.done.Wait("timer chain");
}

// Both sides in one benchmark, a chain of @p steps each per round in a
// shuffled order (RoundOrder): per step, a chain costs what the machine
// makes of it at that moment, which drifts over a run. @p units is what one
// chain counts (its steps, or the start+stop pairs of its bursts). Reports
// each side's median per unit ("lib_ns", "raw_ns") and its allocations per
// unit ("lib_allocs", "raw_allocs").
template <typename Lib, typename Raw>
void MeasureChains(benchmark::State& state, Lib& lib, Raw& raw, int steps,
                   int64_t units) {
  Chain chain;
  // Warms the pools and Asio's handler memory on both loops.
  RunChain(lib, chain, steps);
  RunChain(raw, chain, steps);
  std::vector<int64_t> lib_ps, raw_ps;  // per unit, in picoseconds
  uint64_t lib_allocations = 0;
  uint64_t raw_allocations = 0;
  auto measure = [&chain, steps, units](auto& side,
                                        std::vector<int64_t>& units_ps,
                                        uint64_t& allocations) {
    const uint64_t before = AllocationCount();
    RunChain(side, chain, steps);
    allocations += AllocationCount() - before;
    const int64_t elapsed = chain.ended - chain.started;
    units_ps.push_back(elapsed * 1000 / units);
    return elapsed;
  };
  RoundOrder order(2);
  for (auto _ : state) {
    int64_t elapsed = 0;
    for (size_t side : order.Next()) {
      elapsed += side == 0 ? measure(lib, lib_ps, lib_allocations)
                           : measure(raw, raw_ps, raw_allocations);
    }
    state.SetIterationTime(static_cast<double>(elapsed) * 1e-9 / (2 * units));
    Heartbeat();
  }
  const double all = static_cast<double>(lib_ps.size()) * units;
  state.counters["lib_ns"] = Summarize(lib_ps).median_ns / 1000.0;
  state.counters["raw_ns"] = Summarize(raw_ps).median_ns / 1000.0;
  state.counters["lib_allocs"] = static_cast<double>(lib_allocations) / all;
  state.counters["raw_allocs"] = static_cast<double>(raw_allocations) / all;
}

// A step each: StartTimer + StopTimer against expires_after + async_wait +
// cancel, with @p background other timers active on each side.
void TimerStartStop(benchmark::State& state, int background) {
  LibTimers lib;
  RawTimers raw;
  lib.StartBackground(background);
  raw.StartBackground(background);
  MeasureChains(state, lib, raw, kChain, kChain);
}

// --- bursts -----------------------------------------------------------------

constexpr int kBurst = 100;
constexpr int kBurstSteps = 50;

// A step starts kBurst timers and stops them all in one job; the stop jobs
// and the cancelled completions run before the step after next.
struct LibBurst {
  LibLoop loop{0};
  const void* ids[kBurst] = {};

  void Step(Chain* chain) {
    BenchExecutor& executor = loop.executor();
    for (const void*& id : ids)
      id = executor.StartTimer(nullptr, kNeverFiresMs, false);
    for (const void* id : ids) executor.StopTimer(id);
    if (chain->Next()) asio::post(loop.io(), [this, chain] { Step(chain); });
  }
};

struct RawBurst {
  RawLoop loop{0};
  std::vector<std::unique_ptr<asio::steady_timer>> timers;

  RawBurst() {
    for (int i = 0; i < kBurst; ++i)
      timers.emplace_back(new asio::steady_timer(loop.io()));
  }
  ~RawBurst() {
    Completion stopped;
    asio::post(loop.io(), [this, &stopped] {
      timers.clear();
      stopped.Signal();
    });
    stopped.Wait("raw burst teardown");
  }
  void Step(Chain* chain) {
    for (const std::unique_ptr<asio::steady_timer>& timer : timers) {
      timer->expires_after(std::chrono::milliseconds(kNeverFiresMs));
      timer->async_wait([](const std::error_code&) {});
    }
    for (const std::unique_ptr<asio::steady_timer>& timer : timers)
      timer->cancel();
    if (chain->Next()) asio::post(loop.io(), [this, chain] { Step(chain); });
  }
};

// A chain of bursts on each side: per start+stop pair.
void TimerBurst(benchmark::State& state) {
  LibBurst lib;
  RawBurst raw;
  MeasureChains(state, lib, raw, kBurstSteps, int64_t{kBurstSteps} * kBurst);
}

// --- lateness ---------------------------------------------------------------

struct Lateness {
  std::vector<int64_t> samples;
  int remaining = 0;
  int64_t due = 0;
  Completion done;

  // Returns true when another timer is to be started.
  bool Fired() {
    samples.push_back(NowNs() - due);
    if (--remaining > 0) return true;
    done.Signal();
    return false;
  }
};

struct LibLateness {
  LibLoop loop{0};
  Lateness* run = nullptr;
  uint16_t interval = 0;

  LibLateness() {
    loop.executor().on_timer = [this](const void*, void*) {
      if (run->Fired()) Arm();
    };
  }
  void Arm() {
    run->due = NowNs() + int64_t{interval} * 1000000;
    loop.executor().StartTimer(nullptr, interval, false);
  }
};

struct RawLateness {
  RawLoop loop{0};
  asio::steady_timer timer{loop.io()};
  Lateness* run = nullptr;
  uint16_t interval = 0;

  void Arm() {
    run->due = NowNs() + int64_t{interval} * 1000000;
    timer.expires_after(std::chrono::milliseconds(interval));
    timer.async_wait([this](const std::error_code& error) {
      if (!error && run->Fired()) Arm();
    });
  }
};

template <typename Side>
void TimerLateness(benchmark::State& state, int interval_ms) {
  Side side;
  Lateness run;
  side.run = &run;
  side.interval = static_cast<uint16_t>(interval_ms);
  const int batch = static_cast<int>(Scaled(interval_ms == 1 ? 200 : 40, 10));
  LatencyRecorder recorder;
  run.samples.reserve(static_cast<size_t>(batch));
  for (auto _ : state) {
    run.samples.clear();
    run.remaining = batch;
    asio::post(side.loop.io(), [&side] { side.Arm(); });
    run.done.Wait("timer lateness batch");
    recorder.AddBatch(state, run.samples);
  }
  recorder.Finish(state);
}

const bool timers_registered = AddRegistration([] {
  const int64_t chains = Scaled(200, 30);
  for (int background : {0, 10, 1000}) {
    const std::string path =
        background == 0 ? "timer_start_stop"
                        : "timer_start_stop_" + std::to_string(background);
    benchmark::RegisterBenchmark(PairedName(path).c_str(), TimerStartStop,
                                 background)
        ->UseManualTime()
        ->Iterations(chains)
        ->Unit(benchmark::kNanosecond);
  }
  benchmark::RegisterBenchmark(PairedName("timer_burst_100").c_str(),
                               TimerBurst)
      ->UseManualTime()
      ->Iterations(Scaled(100, 20))
      ->Unit(benchmark::kNanosecond);
  for (int interval : {1, 10}) {
    const std::string path =
        "timer_lateness_" + std::to_string(interval) + "ms";
    benchmark::RegisterBenchmark(LibName(path).c_str(),
                                 TimerLateness<LibLateness>, interval)
        ->UseManualTime()
        ->Iterations(Scaled(4, 2))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(RawName(path).c_str(),
                                 TimerLateness<RawLateness>, interval)
        ->UseManualTime()
        ->Iterations(Scaled(4, 2))
        ->Unit(benchmark::kMicrosecond);
  }
});

}  // namespace
}  // namespace kq_bench
