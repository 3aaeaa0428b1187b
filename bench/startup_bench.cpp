// SPDX-License-Identifier: MIT
// Time from kq_executor::Run() until the first job runs on the new thread,
// against a std::thread that waits for a std::promise set once its handle
// is stored (the same hand-shake the executor makes) and then runs the job;
// the two start in an order shuffled per round, in one benchmark.
#include <future>
#include <thread>
#include <vector>

#include "kq_osal/executor.h"
#include "support/bench_support.h"

namespace kq_bench {
namespace {

class StartupExecutor : public kq::osal::kq_executor {
 public:
  StartupExecutor() : kq_executor("bench_start", false) {}

 protected:
  bool OnThreadInit() override { return true; }
  void OnTimer(const void*, void*) override {}
};

struct FirstJob {
  int64_t ran_at = 0;  // written by the job before done is signalled
  Completion done;
};

// One start through the library: ns from Run() to the first job.
int64_t LibStart(FirstJob& first) {
  const auto executor = std::make_shared<StartupExecutor>();
  executor->Invoke(
      [&first](const kq::osal::kq_mq_msg&) {
        first.ran_at = NowNs();
        first.done.Signal();
        return 0;
      },
      kq::osal::kq_mq_msg{});
  const int64_t started = NowNs();
  executor->Run();
  first.done.Wait("first job after Run");
  const int64_t elapsed = first.ran_at - started;
  executor->Quit();
  executor->Join();
  return elapsed;
}

// One raw start: ns from creating the thread to its first job.
int64_t RawStart(FirstJob& first) {
  const int64_t started = NowNs();
  std::promise<void> handle_stored;
  std::future<void> ready = handle_stored.get_future();
  std::thread thread([&first, &ready] {
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::_Exit(3);
    }
    first.ran_at = NowNs();
    first.done.Signal();
  });
  handle_stored.set_value();
  first.done.Wait("first job after thread start");
  const int64_t elapsed = first.ran_at - started;
  thread.join();
  return elapsed;
}

// Both sides start once per round, in a shuffled order (RoundOrder): a
// thread start costs what the kernel and the thread-stack cache make of it
// at that moment, which drifts over a run. Reports the median of each side
// ("lib_ns", "raw_ns").
void RunToFirstJob(benchmark::State& state) {
  FirstJob first;
  std::vector<int64_t> lib, raw;
  RoundOrder order(2);
  for (auto _ : state) {
    int64_t lib_ns = 0, raw_ns = 0;
    for (size_t side : order.Next()) {
      if (side == 0) {
        lib_ns = LibStart(first);
      } else {
        raw_ns = RawStart(first);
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

const bool startup_registered = AddRegistration([] {
  const int64_t starts = Scaled(400, 60);
  benchmark::RegisterBenchmark(PairedName("run_to_first_job").c_str(),
                               RunToFirstJob)
      ->UseManualTime()
      ->Iterations(starts)
      ->Unit(benchmark::kNanosecond);
});

}  // namespace
}  // namespace kq_bench
