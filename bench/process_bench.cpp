// SPDX-License-Identifier: MIT
// Start to completion of /bin/true: kq_async_process::Start() from the
// benchmark thread until its completion has run on the executor, against
// posix_spawn() + waitpid() by hand on the benchmark thread. The sides run
// once per round in a shuffled order, in one benchmark.
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "kq_osal/async_process.h"
#include "support/bench_support.h"
#include "support/loops.h"

extern char** environ;

namespace kq_bench {
namespace {

int64_t LibTrue(kq::osal::kq_executor& executor, Completion& done) {
  kq::osal::t_kq_process_options options;
  options.argv = {"/bin/true"};
  int status = -1;
  const int64_t start = NowNs();
  auto process = kq::osal::kq_async_process::Start(
      executor, std::move(options),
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

void ProcessTrue(benchmark::State& state) {
  LibLoop loop(0);
  ScopedPin pin(1);
  Completion done;
  std::vector<int64_t> lib, raw;
  RoundOrder order(2);
  for (int i = 0; i < 5; ++i) {  // warm-up, dropped
    LibTrue(loop.executor(), done);
    RawTrue();
  }
  for (auto _ : state) {
    int64_t lib_ns = 0, raw_ns = 0;
    for (size_t side : order.Next()) {
      if (side == 0) {
        lib_ns = LibTrue(loop.executor(), done);
      } else {
        raw_ns = RawTrue();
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

const bool registered = AddRegistration([] {
  benchmark::RegisterBenchmark(PairedName("process_true").c_str(), ProcessTrue)
      ->UseManualTime()
      ->Iterations(Scaled(400, 60))
      ->Unit(benchmark::kMicrosecond);
});

}  // namespace
}  // namespace kq_bench
