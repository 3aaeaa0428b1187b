// SPDX-License-Identifier: MIT
// Wake-up of a descriptor watch: an eventfd written on the benchmark thread
// until the callback that reads it runs on the loop, through kq_fd_watch
// against a raw Asio posix::stream_descriptor::async_wait() that re-arms
// itself. Each write goes to a loop that has gone to sleep; the sides run
// in a shuffled order every round, in one benchmark.
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <vector>

#include "kq_osal/watch.h"
#include "support/bench_support.h"
#include "support/loops.h"

namespace kq_bench {
namespace {

struct Wakeups {
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> ran_at{0};

  void Ran(int fd) {
    uint64_t value;
    if (read(fd, &value, sizeof value) != sizeof value) return;
    ran_at.store(NowNs(), std::memory_order_relaxed);
    count.store(count.load(std::memory_order_relaxed) + 1,
                std::memory_order_release);
  }
};

int64_t WakeOnce(int fd, Wakeups& wakeups) {
  PauseNs(50000);
  const uint64_t target = wakeups.count.load() + 1;
  const uint64_t one = 1;
  const int64_t written_at = NowNs();
  if (write(fd, &one, sizeof one) != sizeof one) std::_Exit(3);
  SpinUntil(
      [&] { return wakeups.count.load(std::memory_order_acquire) >= target; },
      "watch wake-up");
  return wakeups.ran_at.load(std::memory_order_relaxed) - written_at;
}

// Raw Asio: the handler reads and waits again.
struct RawWaiter {
  asio::posix::stream_descriptor* descriptor;
  Wakeups* wakeups;
  void operator()(const std::error_code& error) const {
    if (error) return;
    wakeups->Ran(descriptor->native_handle());
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read, *this);
  }
};

void FdWatchWakeup(benchmark::State& state) {
  LibLoop lib_loop(0);
  RawLoop raw_loop(0);
  ScopedPin pin(1);
  const int lib_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int raw_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Wakeups lib, raw;
  kq::osal::kq_fd_watch watch;
  if (watch.Start(lib_loop.executor(), lib_fd, kq::osal::FD_WATCH_READABLE,
                  [&](unsigned) { lib.Ran(lib_fd); }) != 0) {
    std::_Exit(3);
  }
  asio::posix::stream_descriptor descriptor(raw_loop.io(), raw_fd);
  asio::post(raw_loop.io(), [&] {
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          RawWaiter{&descriptor, &raw});
  });
  std::vector<int64_t> samples[2];
  RoundOrder order(2);
  for (int i = 0; i < 20; ++i) {  // warm-up, dropped
    WakeOnce(lib_fd, lib);
    WakeOnce(raw_fd, raw);
  }
  for (auto _ : state) {
    int64_t total = 0;
    for (size_t side : order.Next()) {
      for (int r = 0; r < 20; ++r) {
        const int64_t ns =
            side == 0 ? WakeOnce(lib_fd, lib) : WakeOnce(raw_fd, raw);
        samples[side].push_back(ns);
        total += ns;
      }
    }
    state.SetIterationTime(static_cast<double>(total) * 1e-9 / 40);
    Heartbeat();
  }
  state.counters["lib_ns"] = Summarize(samples[0]).median_ns;
  state.counters["raw_ns"] = Summarize(samples[1]).median_ns;
  watch.Stop();
  lib_loop.Stop();
  Completion released;
  asio::post(raw_loop.io(), [&] {
    descriptor.release();  // cancels the wait; the handler sees the error
    released.Signal();
  });
  released.Wait("raw descriptor release");
  close(lib_fd);
  close(raw_fd);
}

const bool watch_registered = AddRegistration([] {
  benchmark::RegisterBenchmark(PairedName("fd_watch_wakeup").c_str(),
                               FdWatchWakeup)
      ->UseManualTime()
      ->Iterations(Scaled(100, 15))
      ->Unit(benchmark::kNanosecond);
});

}  // namespace
}  // namespace kq_bench
