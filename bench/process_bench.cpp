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
// The sides of a row run once per round in a shuffled order, in one
// benchmark.
#include <spawn.h>
#include <sys/wait.h>

#include <asio/post.hpp>
#include <atomic>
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
});

}  // namespace
}  // namespace kq_bench
