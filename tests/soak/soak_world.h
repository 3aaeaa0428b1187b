// SPDX-License-Identifier: MIT
// What the soak's threads share: the long-lived executors (hubs) with their
// invokable and event, the stalled executor, the watched pool, the
// semaphore, the executors being churned and the record of the dropped
// ones, and the fake outside watchdogs.
#ifndef KQ_OSAL_TESTS_SOAK_SOAK_WORLD_H
#define KQ_OSAL_TESTS_SOAK_SOAK_WORLD_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kq_osal/async_process.h"
#include "kq_osal/delayed_post.h"
#include "kq_osal/event.h"
#include "kq_osal/invokable.h"
#include "kq_osal/semaphore.h"
#include "kq_osal/worker_pool.h"
#include "soak_common.h"
#include "soak_executor.h"
#include "soak_feeds.h"

namespace kq_soak {

struct Hub {
  std::shared_ptr<Life> life = std::make_shared<Life>();
  std::shared_ptr<SoakExecutor> exec;
  std::unique_ptr<kq::osal::kq_invokable> invokable;
  // Destroyed before the executor, as its contract asks.
  std::unique_ptr<kq::osal::kq_event> event;
  std::mutex waits_mutex;  // guards the two below
  std::unordered_map<uint64_t, Clock::time_point> waits;  // not completed yet
  uint64_t next_wait = 1;
};

// A churned executor after its owner dropped it: checked against its lines
// once its destruction has finished.
struct Grave {
  std::string name;
  std::shared_ptr<Tally> tally;
  std::shared_ptr<Life> life;
  Clock::time_point since;
};

// A delayed post due long after the run: destroyed unrun with its hub.
struct LongDelayed {
  kq::osal::kq_delayed_post post;
  TokenPtr token;
  int cancel_result;
};

// A child process in flight: from its Start() until its completion.
struct ChildRecord {
  const char* variant = "";
  std::string hub;
  Clock::time_point started;
  // The handle (dropping it would not stop the child; it keeps the pid).
  std::shared_ptr<kq::osal::kq_async_process> process;
  bool reported = false;  // late, reported once
};

struct World {
  std::vector<std::unique_ptr<Hub>> hubs;
  std::shared_ptr<Life> stall_life = std::make_shared<Life>();
  std::shared_ptr<SoakExecutor> stall;
  std::shared_ptr<Tally> pool_tally = std::make_shared<Tally>("soak-pool");
  std::unique_ptr<kq::osal::kq_worker_pool> pool;
  std::unique_ptr<FakeWatchdogs> feeds;

  kq::osal::kq_semaphore semaphore{0};
  std::atomic<uint64_t> semaphore_posted{0};
  std::atomic<uint64_t> semaphore_taken{0};

  std::mutex churn_mutex;  // guards churn
  std::vector<std::shared_ptr<SoakExecutor>> churn;
  std::mutex morgue_mutex;  // guards morgue
  std::vector<Grave> morgue;

  std::mutex stuck_mutex;  // guards stuck_threads
  // Workers in a stuck task on purpose: thread id -> when the task ended
  // (time_point::max() while it runs).
  std::map<int, Clock::time_point> stuck_threads;
  std::atomic<uint64_t> stuck_asked{0};
  std::atomic<uint64_t> signals_sent_usr1{0};
  std::atomic<uint64_t> signals_sent_usr2{0};
  std::atomic<uint64_t> serial{0};
  std::atomic<int> processes_in_flight{0};
  std::mutex children_mutex;  // guards children
  std::unordered_map<uint64_t, ChildRecord> children;
  // The hung forks the soak killed, until their completions come (a pid is
  // reused once its child has been reaped).
  std::set<pid_t> emulator_killed;
  std::atomic<uint64_t> churn_made{0};

  std::mutex long_mutex;  // guards long_delayed
  std::vector<LongDelayed> long_delayed;

  StopFlag stop;  // drivers and the conductor stop
  Clock::time_point deadline;
};

World& TheWorld();

// What the soak and /proc know of a child in flight, for a finding.
std::string DescribeChild(const ChildRecord& child);
// Reports the children in flight for longer than @p bound (once each);
// with @p all, every child still in flight.
void CheckChildren(milliseconds bound, bool all);

// Checks the graves whose destruction has finished against their lines;
// with @p final, every grave must have finished.
void SweepMorgue(bool final);

}  // namespace kq_soak

#endif  // KQ_OSAL_TESTS_SOAK_SOAK_WORLD_H
