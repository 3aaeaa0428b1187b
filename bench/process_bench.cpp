// SPDX-License-Identifier: MIT
// Start to completion of /bin/true through kq_async_process against
// posix_spawn() + waitpid() by hand. Two rows:
//   process_true               Start() in a job on the executor until its
//                              completion has run there (how a daemon's
//                              executor starts its children), against the
//                              spawn and wait in a job on a plain io_context
//                              thread pinned to the executor's CPU, both
//                              timed inside their job (a child inherits its
//                              parent thread's CPU, so both children run
//                              where their parents do)
//   process_true_discard       the same start with standard output and
//                              error sent to /dev/null instead of captured
//                              (no pipes to make, watch and close)
//   process_true_other_thread  Start() on the benchmark thread until the
//                              completion has run on the executor and woken
//                              the benchmark thread (two more hand-overs
//                              between threads; no goal), against the spawn
//                              and wait on the benchmark thread
//   process_flood_call         Call() round trips from the benchmark thread
//                              to an executor whose child (yes, on a CPU of
//                              its own) floods its standard output with
//                              on_output_line set, against the same
//                              executor with no child (no goal; an idle
//                              loop pays a wake-up per round trip, a
//                              flooded one does not), and as a third side
//                              the same flood with its output captured
//                              (captured_*): median (lib_ns, raw_ns), p99
//                              and worst (lib_worst_ns...) over every round
//                              trip of the run, and the lines handed over
//                              per second meanwhile (lines_per_s). A round
//                              trip waits for at most one slice of the
//                              child's output
// The sides of a row run once per round in a shuffled order, in one
// benchmark.
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "kq_osal/async_process.h"
#include "support/bench_support.h"
#include "support/loops.h"

extern char** environ;

namespace kq_bench {
namespace {

kq::osal::t_kq_process_options TrueOptions(bool discard = false) {
  kq::osal::t_kq_process_options options;
  options.argv = {"/bin/true"};
  if (discard) {
    options.output_to = kq::osal::kq_process_output::discard;
    options.error_to = kq::osal::kq_process_output::discard;
  }
  return options;
}

// Start() on the executor's thread; the time from the call to the
// completion, both read there.
template <bool discard>
int64_t LibTrueOnLoop(kq::osal::kq_executor& executor, Completion& done) {
  int64_t elapsed = 0;
  int status = -1;
  const bool posted = executor.Post([&] {
    const int64_t start = NowNs();
    auto process = kq::osal::kq_async_process::Start(
        executor, TrueOptions(discard),
        [&, start](const kq::osal::t_kq_process_result& result) {
          elapsed = NowNs() - start;
          status = result.exit_status;
          done.Signal();
        });
    if (!process) std::_Exit(3);
  });
  if (!posted) std::_Exit(3);
  done.Wait("process completion");
  if (status != 0) std::_Exit(4);
  return elapsed;
}

// Start() on the benchmark thread until the completion has woken it.
int64_t LibTrueFromThread(kq::osal::kq_executor& executor, Completion& done) {
  int status = -1;
  const int64_t start = NowNs();
  auto process = kq::osal::kq_async_process::Start(
      executor, TrueOptions(),
      [&](const kq::osal::t_kq_process_result& result) {
        status = result.exit_status;
        done.Signal();
      });
  if (!process) std::_Exit(3);
  done.Wait("process completion");
  const int64_t elapsed = NowNs() - start;
  if (status != 0) std::_Exit(4);
  return elapsed;
}

int64_t RawTrue() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  const int64_t start = NowNs();
  pid_t pid;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
    std::_Exit(3);
  }
  int status = -1;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const int64_t elapsed = NowNs() - start;
  if (status != 0) std::_Exit(4);
  return elapsed;
}

// RawTrue() in a job on @p raw_loop, timed there.
int64_t RawTrueOnLoop(RawLoop* raw_loop, Completion& done) {
  int64_t elapsed = 0;
  asio::post(raw_loop->io(), [&] {
    elapsed = RawTrue();
    done.Signal();
  });
  done.Wait("raw process");
  return elapsed;
}

int64_t RawTrueHere(RawLoop*, Completion&) { return RawTrue(); }

template <int64_t (*Lib)(kq::osal::kq_executor&, Completion&),
          int64_t (*Raw)(RawLoop*, Completion&)>
void ProcessTrue(benchmark::State& state) {
  LibLoop loop(0);
  RawLoop raw_loop(0);
  ScopedPin pin(1);
  Completion done;
  std::vector<int64_t> lib, raw;
  RoundOrder order(2);
  for (int i = 0; i < 5; ++i) {  // warm-up, dropped
    Lib(loop.executor(), done);
    Raw(&raw_loop, done);
  }
  for (auto _ : state) {
    int64_t lib_ns = 0, raw_ns = 0;
    for (size_t side : order.Next()) {
      if (side == 0) {
        lib_ns = Lib(loop.executor(), done);
      } else {
        raw_ns = Raw(&raw_loop, done);
      }
    }
    lib.push_back(lib_ns);
    raw.push_back(raw_ns);
    state.SetIterationTime(static_cast<double>(lib_ns + raw_ns) * 0.5e-9);
    Heartbeat();
  }
  state.counters["lib_ns"] = Summarize(lib).median_ns;
  state.counters["raw_ns"] = Summarize(raw).median_ns;
}

// Round trips of Call() from the benchmark thread, each timed there, into
// @p samples.
void CallRoundTrips(kq::osal::kq_executor& executor, int count,
                    std::vector<int64_t>* samples) {
  for (int i = 0; i < count; ++i) {
    const int64_t start = NowNs();
    std::future<void> back = executor.Call([] {});
    if (back.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::_Exit(5);
    }
    samples->push_back(NowNs() - start);
  }
}

// Moves process @p pid to the CPU of @p slot: a child starts on its
// parent thread's, the loop's.
void PinProcess(pid_t pid, int slot) {
  ScopedPin pin(slot);
  cpu_set_t set;
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) {
    sched_setaffinity(pid, sizeof set, &set);
  }
}

// A child on @p executor that writes "y" lines as fast as it can, handed
// to a line callback (or captured, when @p captured), for one side of a
// round: the constructor waits until the output comes, the destructor ends
// the child and waits for its completion.
class FloodingChild {
 public:
  FloodingChild(kq::osal::kq_executor& executor, bool captured)
      : lines_(std::make_shared<std::atomic<uint64_t>>(0)) {
    kq::osal::t_kq_process_options options;
    options.argv = {"yes"};
    const std::shared_ptr<std::atomic<uint64_t>> lines = lines_;
    if (!captured) {
      options.on_output_line = [lines](const std::string&) {
        lines->fetch_add(1, std::memory_order_relaxed);
      };
    }
    process_ = kq::osal::kq_async_process::Start(
        executor, std::move(options),
        [this](const kq::osal::t_kq_process_result&) { done_.Signal(); });
    if (!process_) std::_Exit(3);
    SpinUntil([this] { return process_->GetPid() != 0; }, "flood start");
    PinProcess(process_->GetPid(), 2);
    // The captured side has no lines to count: a wait for the first is
    // as long as the lines side's.
    if (!captured) {
      SpinUntil([this] { return lines_->load() > 0; }, "flood output");
    }
  }
  ~FloodingChild() {
    process_->Terminate();
    done_.Wait("flood end");
  }
  FloodingChild(const FloodingChild&) = delete;
  FloodingChild& operator=(const FloodingChild&) = delete;

  uint64_t Lines() const { return lines_->load(); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> lines_;
  Completion done_;
  std::shared_ptr<kq::osal::kq_async_process> process_;
};

void ProcessFloodCall(benchmark::State& state) {
  constexpr int kCalls = 200;  // per side and round
  enum Side : size_t { kLines, kIdle, kCaptured, kSides };
  LibLoop loop(0);
  ScopedPin pin(1);
  std::vector<int64_t> samples[kSides];
  uint64_t lines = 0;
  int64_t lines_ns = 0;
  RoundOrder order(kSides);
  // One side's round trips, timed on the benchmark thread.
  const auto measure = [&loop](size_t side, std::vector<int64_t>* into,
                               uint64_t* counted, int64_t* counted_ns) {
    if (side == kIdle) {
      CallRoundTrips(loop.executor(), kCalls, into);
      return;
    }
    FloodingChild child(loop.executor(), side == kCaptured);
    const uint64_t before = child.Lines();
    const int64_t start = NowNs();
    CallRoundTrips(loop.executor(), kCalls, into);
    if (side == kLines) {
      *counted_ns += NowNs() - start;
      *counted += child.Lines() - before;
    }
  };
  {  // warm-up, dropped
    std::vector<int64_t> dropped;
    uint64_t n = 0;
    int64_t ns = 0;
    for (size_t side = 0; side < kSides; ++side) {
      measure(side, &dropped, &n, &ns);
    }
  }
  for (auto _ : state) {
    std::vector<int64_t> round[kSides];
    for (size_t side : order.Next()) {
      measure(side, &round[side], &lines, &lines_ns);
    }
    for (size_t side = 0; side < kSides; ++side) {
      samples[side].insert(samples[side].end(), round[side].begin(),
                           round[side].end());
    }
    state.SetIterationTime((Summarize(round[kLines]).median_ns +
                            Summarize(round[kIdle]).median_ns) *
                           0.5e-9);
    Heartbeat();
  }
  const char* const names[kSides] = {"lib", "raw", "captured"};
  for (size_t side = 0; side < kSides; ++side) {
    const LatencySummary summary = Summarize(samples[side]);
    const std::string name = names[side];
    state.counters[name + "_ns"] = summary.median_ns;
    state.counters[name + "_p99_ns"] = summary.p99_ns;
    state.counters[name + "_worst_ns"] =
        static_cast<double>(samples[side].back());
  }
  state.counters["lines_per_s"] =
      lines_ns > 0
          ? static_cast<double>(lines) * 1e9 / static_cast<double>(lines_ns)
          : 0.0;
}

const bool process_registered = AddRegistration([] {
  benchmark::RegisterBenchmark(PairedName("process_true").c_str(),
                               ProcessTrue<LibTrueOnLoop<false>, RawTrueOnLoop>)
      ->UseManualTime()
      ->Iterations(Scaled(400, 60))
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(PairedName("process_true_discard").c_str(),
                               ProcessTrue<LibTrueOnLoop<true>, RawTrueOnLoop>)
      ->UseManualTime()
      ->Iterations(Scaled(400, 60))
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(PairedName("process_true_other_thread").c_str(),
                               ProcessTrue<LibTrueFromThread, RawTrueHere>)
      ->UseManualTime()
      ->Iterations(Scaled(400, 60))
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(PairedName("process_flood_call").c_str(),
                               ProcessFloodCall)
      ->UseManualTime()
      ->Iterations(Scaled(40, 8))
      ->Unit(benchmark::kMicrosecond);
});

}  // namespace
}  // namespace kq_bench
