// SPDX-License-Identifier: MIT
#include "support/producer_team.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/bench_support.h"

namespace kq_bench {

ProducerTeam::ProducerTeam(int size, bool pinned)
    : size_(size),
      pinned_(pinned),
      starts_(static_cast<size_t>(size)),
      ends_(static_cast<size_t>(size)) {
  for (int i = 0; i < size; ++i)
    threads_.emplace_back(&ProducerTeam::Body, this, i);
}

ProducerTeam::~ProducerTeam() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

int64_t ProducerTeam::Run(const std::function<void(int)>& work) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only the address is kept; it stays valid because Run() returns only after every producer has
  // finished its call.
  work_ = &work;
  finished_ = 0;
  arrived_.store(0);
  // Both counters are reset before the generation changes, under the same lock, so no producer of
  // the new round counts into old values.
  ++generation_;
  cv_.notify_all();
  if (!cv_.wait_for(lock, std::chrono::seconds(30),
                    [this] { return finished_ == size_; })) {
    std::fprintf(stderr, "benchmark stalled: producers\n");
    std::_Exit(3);
  }
  // With starts 100 and 130 and ends 900 and 950, the window is 950 - 100 = 850 ns.
  return *std::max_element(ends_.begin(), ends_.end()) - FirstStart();
}

int64_t ProducerTeam::FirstStart() const {
  return *std::min_element(starts_.begin(), starts_.end());
}

void ProducerTeam::Body(int index) {
  NameCurrentThread("producer");
  if (pinned_) PinCurrentThread(1 + index);
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)>* work = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Idle between rounds; the destructor always ends the wait.
      while (!quit_ && generation_ == seen)
        cv_.wait_for(lock, std::chrono::seconds(1));
      if (quit_) return;
      // Remembering the generation runs each round once per producer, and a notification sent
      // before the wait is not lost.
      seen = generation_;
      work = work_;
    }
    // Start together: a producer that began while the others still slept
    // would post without contention.
    arrived_.fetch_add(1);
    SpinUntil([this] { return arrived_.load() == size_; }, "producers start");
    starts_[static_cast<size_t>(index)] = NowNs();
    (*work)(index);
    ends_[static_cast<size_t>(index)] = NowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    // Idle producers wait on the same cv_, so notify_one() could wake one of them instead of
    // Run().
    if (++finished_ == size_) cv_.notify_all();
  }
}

}  // namespace kq_bench
