// SPDX-License-Identifier: MIT
// Paired latencies: the sides of a path measured in one benchmark, one
// batch of single operations per side and round, the side that goes first
// changing every round (two sides: by turns). Each operation is one sample;
// the benchmark reports per side "<side>_ns" (median over all samples),
// "<side>_p99_ns" and "<side>_allocs" (allocations per operation, on every
// thread). bench/report.py reads them as the sides of the path.
#ifndef KQ_OSAL_BENCH_SUPPORT_PAIRED_H
#define KQ_OSAL_BENCH_SUPPORT_PAIRED_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/bench_support.h"

namespace kq_bench {

// One side of a paired path: one operation, returning its time in ns.
struct PairedSide {
  std::string name;
  std::function<int64_t()> once;
};

inline void MeasurePaired(benchmark::State& state,
                          std::vector<PairedSide>& sides, int per_round) {
  sides.erase(std::remove_if(sides.begin(), sides.end(),
                             [](const PairedSide& side) {
                               return !SideSelected(side.name);
                             }),
              sides.end());
  const size_t count = sides.size();
  std::vector<std::vector<int64_t>> samples(count);
  std::vector<uint64_t> allocations(count, 0);
  for (PairedSide& side : sides) {  // warm-up, dropped
    for (int r = 0; r < per_round; ++r) side.once();
  }
  size_t first = 0;
  for (auto _ : state) {
    int64_t total = 0;
    for (size_t k = 0; k < count; ++k) {
      const size_t i = (first + k) % count;
      const uint64_t before = AllocationCount();
      for (int r = 0; r < per_round; ++r) {
        const int64_t ns = sides[i].once();
        samples[i].push_back(ns);
        total += ns;
      }
      allocations[i] += AllocationCount() - before;
    }
    first = (first + 1) % count;
    state.SetIterationTime(static_cast<double>(total) * 1e-9 /
                           static_cast<double>(per_round * count));
    Heartbeat();
  }
  for (size_t i = 0; i < count; ++i) {
    const double ops = static_cast<double>(samples[i].size());
    const LatencySummary summary = Summarize(samples[i]);
    state.counters[sides[i].name + "_ns"] = summary.median_ns;
    state.counters[sides[i].name + "_p99_ns"] = summary.p99_ns;
    state.counters[sides[i].name + "_allocs"] =
        static_cast<double>(allocations[i]) / ops;
  }
}

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_PAIRED_H
