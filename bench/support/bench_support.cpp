// SPDX-License-Identifier: MIT
#include "support/bench_support.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "kq_log/kq_log.h"
#include "support/alloc_counter.h"

namespace kq_bench {
namespace {

std::atomic<uint64_t> g_heartbeat{0};
double g_scale = 1.0;
std::vector<std::string> g_sides;  // empty: every side

std::vector<int> AllowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> list;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) list.push_back(cpu);
      }
    }
    return list;
  }();
  return cpus;
}

bool PinningEnabled() {
  const char* pin = std::getenv("KQ_BENCH_PIN");
  return pin == nullptr || std::strcmp(pin, "0") != 0;
}

}  // namespace

uint64_t AllocationCount() { return kq_test::CountedAllocations(); }

void ReportAllocations(benchmark::State& state, uint64_t before, uint64_t ops) {
  if (ops == 0) return;
  state.counters["allocs_per_op"] =
      static_cast<double>(AllocationCount() - before) /
      static_cast<double>(ops);
}

std::vector<void (*)()>& Registrations() {
  static std::vector<void (*)()> registrations;
  return registrations;
}

bool AddRegistration(void (*register_benchmarks)()) {
  Registrations().push_back(register_benchmarks);
  return true;
}

double Scale() { return g_scale; }

bool SideSelected(const std::string& name) {
  return g_sides.empty() ||
         std::find(g_sides.begin(), g_sides.end(), name) != g_sides.end();
}

int64_t Scaled(int64_t full, int64_t minimum) {
  return std::max<int64_t>(minimum, static_cast<int64_t>(full * g_scale));
}

void PinCurrentThread(int slot) {
  if (!PinningEnabled()) return;
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<size_t>(slot) % cpus.size()], &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void NameCurrentThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

ScopedPin::ScopedPin(int slot) {
  restore_ =
      PinningEnabled() &&
      pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_) == 0;
  PinCurrentThread(slot);
}

ScopedPin::~ScopedPin() {
  if (restore_) {
    pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
  }
}

void SpinUntil(const std::function<bool()>& done, const char* what,
               std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (unsigned spins = 0; !done(); ++spins) {
    // Yield after a short spin so that a partner thread on the same CPU
    // (two-core machines) still gets to run.
    if (spins > 256) std::this_thread::yield();
    if ((spins & 1023) == 0 && Clock::now() > deadline) {
      std::fprintf(stderr, "benchmark stalled: %s\n", what);
      std::_Exit(3);
    }
  }
}

void PauseNs(int64_t ns) {
  const int64_t until = NowNs() + ns;
  while (NowNs() < until) {
  }
}

void Heartbeat() { g_heartbeat.fetch_add(1, std::memory_order_relaxed); }

void Completion::Signal() {
  // Notified under the lock: the waiter may destroy this object as soon as
  // it sees done_.
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  cv_.notify_one();
}

void Completion::Wait(const char* what, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
    std::fprintf(stderr, "benchmark stalled: %s\n", what);
    std::_Exit(3);
  }
  done_ = false;
}

RoundOrder::RoundOrder(size_t sides, uint32_t seed)
    : order_(sides), state_(seed) {
  for (size_t i = 0; i < sides; ++i) order_[i] = i;
}

const std::vector<size_t>& RoundOrder::Next() {
  // Fisher-Yates over a 64-bit linear congruential generator (Knuth's
  // MMIX constants): no library state, the same sequence on every machine.
  for (size_t i = order_.size(); i > 1; --i) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    const size_t j = static_cast<size_t>((state_ >> 33) % i);
    std::swap(order_[i - 1], order_[j]);
  }
  return order_;
}

LatencySummary Summarize(std::vector<int64_t>& samples) {
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const size_t p99 = std::min(n - 1, (n * 99 + 99) / 100 - 1);
  return {static_cast<double>(samples[n / 2]),
          static_cast<double>(samples[p99])};
}

void LatencyRecorder::AddBatch(benchmark::State& state,
                               std::vector<int64_t>& batch) {
  all_.insert(all_.end(), batch.begin(), batch.end());
  const LatencySummary summary = Summarize(batch);
  state.SetIterationTime(summary.median_ns * 1e-9);
  Heartbeat();
}

void LatencyRecorder::Finish(benchmark::State& state) {
  const LatencySummary summary = Summarize(all_);
  state.counters["median_ns"] = summary.median_ns;
  state.counters["p99_ns"] = summary.p99_ns;
  all_.clear();
}

// Ends the process when no benchmark has made progress for a minute.
void StartStallGuard() {
  std::thread([] {
    uint64_t last = g_heartbeat.load();
    int silent_seconds = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const uint64_t now = g_heartbeat.load();
      silent_seconds = now == last ? silent_seconds + 1 : 0;
      last = now;
      if (silent_seconds >= 60) {
        std::fprintf(stderr, "benchmark stalled: no progress for 60 s\n");
        std::_Exit(3);
      }
    }
  }).detach();
}

void ParseOwnFlags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    static const char kSides[] = "--kq_sides=";
    if (std::strcmp(argv[i], "--kq_short") == 0) {
      g_scale = 0.25;
    } else if (std::strncmp(argv[i], kSides, sizeof(kSides) - 1) == 0) {
      std::string list = argv[i] + sizeof(kSides) - 1;
      for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) g_sides.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
}

}  // namespace kq_bench

// --- the process-wide stand-ins ------------------------------------------
// The global allocation functions are the shared counter's
// (tests/support/alloc_counter.cpp), counting on every thread.

// The library writes its start and end lines through x_log_entry; a no-op
// sink keeps formatting and terminal output out of the figures.
extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL, const char*, int,
                            const char*, ...) {}

int main(int argc, char** argv) {
  // A round of posts allocates and frees megabytes at once. With glibc's
  // default trim threshold the free memory goes back to the kernel at the
  // end of a round and is faulted in again by the next, a cost (microseconds
  // per message) that falls on whichever side happens to run after a trim
  // and has nothing to do with the paths measured. Both sides keep it.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  kq_test::CountAllocationsOnEveryThread(true);
  kq_bench::ParseOwnFlags(&argc, argv);
  for (void (*register_benchmarks)() : kq_bench::Registrations())
    register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kq_bench::StartStallGuard();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
