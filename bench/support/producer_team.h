// SPDX-License-Identifier: MIT
// A fixed team of producer threads that post at the same moment, so that
// several producers really contend for the loop's queue.
#ifndef KQ_OSAL_BENCH_SUPPORT_PRODUCER_TEAM_H
#define KQ_OSAL_BENCH_SUPPORT_PRODUCER_TEAM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kq_bench {

class ProducerTeam {
 public:
  // Producer i is pinned to slot 1 + i, unless @p pinned is false: then the
  // system places the producers, as it places an application's threads.
  explicit ProducerTeam(int size, bool pinned = true);
  ~ProducerTeam();
  ProducerTeam(const ProducerTeam&) = delete;
  ProducerTeam& operator=(const ProducerTeam&) = delete;

  // Runs work(index) on every producer; all start once every one is awake.
  // Returns the window from the first start to the last end, in ns.
  int64_t Run(const std::function<void(int)>& work);
  // When the first producer started in the last Run() (NowNs()).
  int64_t FirstStart() const;

 private:
  void Body(int index);

  const int size_;
  const bool pinned_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;                         // under mutex_
  int finished_ = 0;                                // under mutex_
  bool quit_ = false;                               // under mutex_
  const std::function<void(int)>* work_ = nullptr;  // under mutex_
  std::atomic<int> arrived_{0};
  std::vector<int64_t> starts_;  // slot i written by producer i only
  std::vector<int64_t> ends_;
  std::vector<std::thread> threads_;
};

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_PRODUCER_TEAM_H
