// SPDX-License-Identifier: MIT
// kq_semaphore against a POSIX sem_t: Post + Wait on one thread, and a
// ping-pong between two threads through two semaphores.
#include <semaphore.h>

#include <thread>

#include "kq_osal/semaphore.h"
#include "support/bench_support.h"

namespace kq_bench {
namespace {

// Runs the same benchmark bodies over two semaphore wrappers that offer the same Post() and
// Wait(), so the templates need no knowledge of which one they time. One body posts and waits on a
// single thread; the other passes a turn back and forth between two threads through a pair of
// semaphores. Both wrappers start at a count of zero, so a Wait() returns only once a Post() has
// supplied a count.
struct LibSemaphore {
  kq::osal::kq_semaphore sem{0};
  void Post() { sem.Post(); }
  void Wait() { sem.Wait(); }
};

struct RawSemaphore {
  sem_t sem;
  RawSemaphore() { sem_init(&sem, 0, 0); }
  ~RawSemaphore() { sem_destroy(&sem); }
  RawSemaphore(const RawSemaphore&) = delete;
  RawSemaphore& operator=(const RawSemaphore&) = delete;
  void Post() { sem_post(&sem); }
  void Wait() {
    // sem_wait() also fails when a signal handler interrupts it, without taking a count, so the
    // wait is retried.
    while (sem_wait(&sem) != 0) {
    }
  }
};

template <typename Semaphore>
void Uncontended(benchmark::State& state) {
  Semaphore sem;
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    // Post() has to come first: at zero, Wait() would block the only thread that could post.
    sem.Post();
    sem.Wait();
  }
  ReportAllocations(state, before, state.iterations());
  Heartbeat();
}

// Neither Wait has a timeout; the stall guard ends a run that hangs.
template <typename Semaphore>
void PingPong(benchmark::State& state) {
  ScopedPin pin(0);
  Semaphore ping;
  Semaphore pong;
  bool stop = false;  // read by the partner after a ping, written before it
  std::thread partner([&] {
    PinCurrentThread(1);
    for (;;) {
      ping.Wait();
      if (stop) return;
      pong.Post();
    }
  });
  const int batch = static_cast<int>(Scaled(2000, 200));
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(batch));
  LatencyRecorder recorder;
  for (int i = 0; i < 100; ++i) {  // warm-up
    ping.Post();
    pong.Wait();
  }
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < batch; ++i) {
      // A sample spans both hand-overs, there and back.
      const int64_t sent = NowNs();
      ping.Post();
      pong.Wait();
      samples.push_back(NowNs() - sent);
    }
    recorder.AddBatch(state, samples);
  }
  recorder.Finish(state);
  // Set before the Post() that wakes the partner, which then returns without a pong. The join must
  // precede the end of scope, since the partner uses these locals by reference.
  stop = true;
  ping.Post();
  partner.join();
}

const bool semaphore_registered = AddRegistration([] {
  benchmark::RegisterBenchmark(LibName("semaphore_uncontended").c_str(),
                               Uncontended<LibSemaphore>)
      ->MinTime(0.3 * Scale());
  benchmark::RegisterBenchmark(RawName("semaphore_uncontended").c_str(),
                               Uncontended<RawSemaphore>)
      ->MinTime(0.3 * Scale());
  // An iteration is a whole batch: 12 iterations of 2000 make 24000 round trips.
  const int64_t batches = Scaled(12, 3);
  benchmark::RegisterBenchmark(LibName("semaphore_pingpong").c_str(),
                               PingPong<LibSemaphore>)
      ->UseManualTime()
      ->Iterations(batches)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(RawName("semaphore_pingpong").c_str(),
                               PingPong<RawSemaphore>)
      ->UseManualTime()
      ->Iterations(batches)
      ->Unit(benchmark::kNanosecond);
});

}  // namespace
}  // namespace kq_bench
