// SPDX-License-Identifier: MIT
// A supervised daemon: the shape of a service that a service manager runs
// with Type=notify and WatchdogSec= (README, "A supervised daemon").
//
//   daemon  (kq_loop, blocking mode, runs in main) takes SIGTERM and SIGINT
//           through OnSignal(), the one hook it overrides; every 200 ms its
//           timer hands a checksum to the worker pool
//   io      (kq_loop) receives the checksums and runs one child process
//   crunch  (worker pool) computes the checksums off the loops
//
// Start-up: the deadlock watchdog, the service manager's watchdog feed
// (WATCHDOG=1 while every executor answers), then READY=1 once everything
// runs. Stop: SIGTERM (what `systemctl stop` sends) leads to STOPPING=1,
// the pool drains, the child is waited for, every executor is quit and
// joined, and the process exits with status 0.
//
//   kq_osal_supervised_daemon [--stop-after <ms>]
// --stop-after sends the process SIGTERM itself after that time, as the
// service manager would; without it the daemon runs until a signal comes.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kq_osal/kq_osal.h"

using namespace kq::osal;

namespace {

void Say(const char* who, const std::string& what) {
  std::printf("%-6s | %s\n", who, what.c_str());
  std::fflush(stdout);
}

// The main loop: kq_loop's default hooks, and a stop on SIGTERM or SIGINT
// instead of the base's exit with the signal number.
class Daemon : public kq_loop {
 public:
  explicit Daemon(std::function<void(int)> on_stop)
      : kq_loop("daemon", /*blocking=*/true), on_stop_(std::move(on_stop)) {}

 protected:
  int OnSignal(int signo) override {
    on_stop_(signo);
    return 1;  // handled: the loop runs on until the stop quits it
  }

 private:
  std::function<void(int)> on_stop_;
};

// Work that keeps a worker busy for a moment: an FNV-1a style mix.
uint32_t Checksum(uint32_t round) {
  uint32_t sum = 2166136261u;
  for (uint32_t i = 0; i < 100000u; ++i) sum = (sum ^ (round + i)) * 16777619u;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  long stop_after_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stop-after") == 0 && i + 1 < argc) {
      stop_after_ms = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--stop-after <ms>]\n", argv[0]);
      return 2;
    }
  }

  // The deadlock watchdog first: executors made from now on are watched,
  // and the service manager's feed needs it.
  kq_executor::SetDeadLockDebugMode(true, DEADLOCK_ABORT_MODE_DEFAULT, 20);

  auto io = kq_loop::Create("io");
  kq_worker_pool_options pool_options;
  pool_options.threads = 2;
  auto pool = kq_worker_pool::Create("crunch", pool_options);
  if (io == nullptr || pool == nullptr) return 1;

  std::shared_ptr<kq_async_process> child;
  std::atomic<bool> child_done{false};
  kq_timer_handle tick;   // the daemon's thread only
  bool stopping = false;  // the daemon's thread only
  std::shared_ptr<Daemon> daemon;
  daemon = std::make_shared<Daemon>([&](int signo) {
    // On the daemon's thread, in OnSignal(): an orderly stop.
    if (stopping) return;  // a second signal while stopping
    stopping = true;
    Say("daemon", "signal " + std::to_string(signo) + ": stopping");
    kq_watchdog::NotifyStopping();
    daemon->StopTimer(tick);
    pool->Stop(WORKER_POOL_STOP_DRAIN);  // queued checksums still run
    daemon->Quit();                      // Run() below returns
  });
  if (daemon->HookSignal({SIGTERM, SIGINT}) != 0) return 1;

  io->Run();

  // The child process runs on io; its completion comes back there.
  t_kq_process_options child_options;
  child_options.argv = {"echo hello from the child"};
  child_options.shell = true;
  child_options.timeout = std::chrono::seconds(5);
  child = kq_async_process::Start(
      *io, child_options, [&child_done](const t_kq_process_result& result) {
        std::string text = result.output;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        Say("io",
            "child exited " + std::to_string(result.exit_status) + ": " + text);
        child_done = true;
      });

  // Once the daemon's loop runs: its timer, then READY=1.
  daemon->Post([&] {
    uint32_t round = 0;
    tick = daemon->StartTimer(
        std::chrono::milliseconds(200), TIMER_MODE_REPEAT,
        [&, round]() mutable {
          if (stopping) return;  // an expiry queued before the stop
          const uint32_t r = ++round;
          pool->Submit([r] { return Checksum(r); }, io,
                       [r](kq_work_result<uint32_t>& sum) {
                         if (!sum.HasValue()) return;
                         char text[64];
                         std::snprintf(text, sizeof text, "checksum %u: %08x",
                                       r, sum.Value());
                         Say("io", text);
                       });
        });
    const int feed = kq_watchdog::EnableServiceWatchdog();
    Say("daemon", feed == SERVICE_WATCHDOG_FEEDING
                      ? "feeding the service manager's watchdog"
                      : "no service watchdog to feed");
    if (kq_watchdog::NotifyReady() == SERVICE_NOTIFY_SENT) {
      Say("daemon", "told the service manager: ready");
    }
    kq_watchdog::NotifyStatus("checksumming every 200 ms");
    if (stop_after_ms > 0) {
      // What `systemctl stop` does: SIGTERM to the main process. Timers
      // start on their executor's own thread.
      io->Post([&io, stop_after_ms] {
        io->StartTimer(std::chrono::milliseconds(stop_after_ms),
                       TIMER_MODE_ONE_SHOT,
                       [] { ::kill(::getpid(), SIGTERM); });
      });
    }
  });

  daemon->Run();  // serves main()'s thread until the stop quits it

  // Every wait is bounded: a daemon that cannot stop in time says so and
  // leaves it to the service manager (which kills it after its own timeout).
  if (!pool->Join(std::chrono::seconds(10))) {
    Say("main", "worker pool did not stop in time");
    return 1;
  }
  for (int i = 0; i < 100 && !child_done; ++i) sleep_ms(50);
  if (!child_done && child != nullptr) child->Terminate();
  io->Quit();
  io->Join();
  Say("main", "stopped cleanly");
  return 0;
}
