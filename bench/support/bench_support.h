// SPDX-License-Identifier: MIT
// Shared machinery of the benchmark binaries: counted allocations, thread
// pinning, bounded waits, latency statistics and the run-length settings.
//
// Every library benchmark has a raw twin registered under the same path
// with the suffix "/lib" or "/raw"; bench/report.py pairs them by that name.
// Both twins use the helpers here in the same way, so whatever the helpers
// cost is paid equally on both sides of a ratio.
#ifndef KQ_OSAL_BENCH_SUPPORT_BENCH_SUPPORT_H
#define KQ_OSAL_BENCH_SUPPORT_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kq_bench {

using Clock = std::chrono::steady_clock;

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// --- allocation counting ------------------------------------------------
// The binary links the shared allocation counter
// (tests/support/alloc_counter.h), set to count on every thread: every
// allocation on any thread counts. Read it around the measured operations
// only.
uint64_t AllocationCount();

// Sets the "allocs_per_op" counter from the allocations made since @p before.
void ReportAllocations(benchmark::State& state, uint64_t before, uint64_t ops);

// --- run length -----------------------------------------------------------
// "--kq_short" (check-bench) scales the fixed iteration counts down.
double Scale();
// @p full scaled for the current run, never below @p minimum.
int64_t Scaled(int64_t full, int64_t minimum = 1);
// "--kq_sides=lib,raw" runs only the named sides of the paired benchmarks
// that measure their sides themselves (the end-to-end and paired rows): a
// profiler or callgrind then sees one side's work alone.
bool SideSelected(const std::string& name);

// --- threads --------------------------------------------------------------
// Pins the calling thread to the CPU of @p slot among the CPUs this process
// may use (slot modulo their count). KQ_BENCH_PIN=0 turns pinning off.
// Slot 0 is the loop under test; slots 1, 2... its partner loop and the
// producer threads, so that one producer never shares the loop's CPU.
void PinCurrentThread(int slot);

// Names the calling thread (at most 15 characters), so that a profile or
// a trace tells the loops and the producers apart.
void NameCurrentThread(const char* name);

// Pins the calling thread to a slot for one scope and restores its mask.
class ScopedPin {
 public:
  explicit ScopedPin(int slot);
  ~ScopedPin();
  ScopedPin(const ScopedPin&) = delete;
  ScopedPin& operator=(const ScopedPin&) = delete;

 private:
  cpu_set_t saved_;
  bool restore_ = false;
};

// Aborts the process with @p what when @p done has not become true within
// @p timeout: a fault in the library must fail a run, never hang it.
void SpinUntil(const std::function<bool()>& done, const char* what,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Busy-waits for @p ns without a system call (lets a loop fall asleep).
void PauseNs(int64_t ns);

// Marks progress for the stall guard, which ends the process when no
// benchmark has made progress for a minute (kq_semaphore::Wait has no
// timeout, so a lost unit would otherwise hang the run).
void Heartbeat();

// One-shot completion flag between a loop thread and the benchmark thread.
class Completion {
 public:
  void Signal();
  // Waits, bounded; aborts with @p what on timeout. Resets for reuse.
  void Wait(const char* what,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // written under mutex_
};

// --- order of the sides -------------------------------------------------
// A paired benchmark measures its sides one after the other in every round,
// and each side inherits the allocator and cache state that the side before
// it left. RoundOrder gives each round a fresh random order of the sides
// (fixed seed, so runs are repeatable), so that over a run every side comes
// after every other about equally often; a fixed order, or a rotation of
// three or more sides, would always put the same side behind the same one.
//   RoundOrder order(sides.size());
//   for (auto _ : state)
//     for (size_t side : order.Next()) Measure(side);
class RoundOrder {
 public:
  explicit RoundOrder(size_t sides, uint32_t seed = 0x6b71u);
  // The order of the next round: every index below the side count once.
  const std::vector<size_t>& Next();

 private:
  std::vector<size_t> order_;
  uint64_t state_;
};

// --- statistics ---------------------------------------------------------
struct LatencySummary {
  double median_ns;
  double p99_ns;
};
// Sorts @p samples in place.
LatencySummary Summarize(std::vector<int64_t>& samples);

// Collects the latencies of one benchmark run. Each iteration is a batch
// (warm-up already dropped); its manual time is the batch median, and at the
// end the counters "median_ns" and "p99_ns" hold the figures over all
// batches of the run.
class LatencyRecorder {
 public:
  void AddBatch(benchmark::State& state, std::vector<int64_t>& batch);
  void Finish(benchmark::State& state);

 private:
  std::vector<int64_t> all_;
};

// Benchmarks register from a function that main() calls once the binary's
// own flags are parsed, since iteration counts depend on them:
//   const bool <family>_registered = kq_bench::AddRegistration([] { ... });
// The name is the source's own: the sources of one binary meet in one
// translation unit in a unity build.
bool AddRegistration(void (*register_benchmarks)());

// The side of a pair, appended to each benchmark's name.
inline std::string LibName(const std::string& path) { return path + "/lib"; }
inline std::string RawName(const std::string& path) { return path + "/raw"; }
// A benchmark that measures the sides of a path itself, in rounds whose
// order of the sides RoundOrder shuffles, and reports them as the counters
// "<side>_ns" and "<side>_allocs"
// ("lib", "raw", and optionally "samejob": the raw mechanism carrying a job
// of the library's own shape, which the interface makes the caller build;
// library / same job is what the library itself adds).
inline std::string PairedName(const std::string& path) {
  return path + "/paired";
}

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_BENCH_SUPPORT_H
