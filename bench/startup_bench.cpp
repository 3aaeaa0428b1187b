// Time from kq_executor::Run() until the first job runs on the new thread,
// against a std::thread that waits for a std::promise set once its handle
// is stored (the same hand-shake the executor makes) and then runs the job.
#include <future>
#include <thread>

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

void LibRunToFirstJob(benchmark::State& state) {
  FirstJob first;
  for (auto _ : state) {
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
    state.SetIterationTime(static_cast<double>(first.ran_at - started) * 1e-9);
    executor->Quit();
    executor->Join();
    Heartbeat();
  }
}

void RawThreadPromise(benchmark::State& state) {
  FirstJob first;
  for (auto _ : state) {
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
    state.SetIterationTime(static_cast<double>(first.ran_at - started) * 1e-9);
    thread.join();
    Heartbeat();
  }
}

const bool registered = AddRegistration([] {
  const int64_t starts = Scaled(400, 60);
  benchmark::RegisterBenchmark(LibName("run_to_first_job").c_str(), LibRunToFirstJob)
      ->UseManualTime()
      ->Iterations(starts)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(RawName("run_to_first_job").c_str(), RawThreadPromise)
      ->UseManualTime()
      ->Iterations(starts)
      ->Unit(benchmark::kNanosecond);
});

}  // namespace
}  // namespace kq_bench
