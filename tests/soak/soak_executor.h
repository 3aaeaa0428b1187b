// SPDX-License-Identifier: MIT
// The soak's executors: one class for every role, made by one function
// (CreateExecutor), and the book of the timers it runs on the long-lived
// ones.
#ifndef KQ_OSAL_TESTS_SOAK_SOAK_EXECUTOR_H
#define KQ_OSAL_TESTS_SOAK_SOAK_EXECUTOR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kq_osal/executor.h"
#include "soak_common.h"

namespace kq_soak {

enum class Role {
  kHub,         // lives for the whole run; hosts every activity
  kSignalHub,   // a hub that also hooks SIGUSR1 and SIGUSR2
  kStall,       // blocked on purpose so that the watchdog reports it
  kChurn,       // created, run, quit and dropped by a driver
  kRefuseInit,  // OnThreadInit() returns false
  kThrowInit,   // OnThreadInit() throws
};

// The job lanes an executor can be given before Run(). Every soak executor
// is made by CreateExecutor(), which selects the lane, so a lane added to
// the library is soaked by adding it here and there.
enum class JobLane {
  kDefault,  // JOB_LANE_SHARED: one asio::post() per job
  kBatched,  // JOB_LANE_BATCHED: the executor's own queue, drained in batches
};

struct ExecutorSpec {
  std::string name;
  Role role = Role::kChurn;
  JobLane lane = JobLane::kDefault;
};

// Set once the executor's destruction has finished (its base destructor
// included, so its "destroyed unrun" line has been logged).
struct Life {
  std::atomic<bool> destroyed{false};
};

// One timer the soak started on a hub, and what it has seen of it.
struct TimerRec {
  enum Form : int {
    kShort16OneShot,  // StartTimer(param, uint16_t, false): never stopped
    kShort16Repeat,   // StartTimer(param, uint16_t, true): stopped by id
    kChronoOneShot,
    kChronoRepeat,
    kChronoFixedRate,
    kCallback,  // the callback form, in any mode
    kForms
  };
  uint64_t serial = 0;
  Form form = kChronoOneShot;
  kq::osal::TimerMode mode = kq::osal::TIMER_MODE_ONE_SHOT;
  uint32_t interval_ms = 1;
  kq::osal::kq_timer_handle handle;
  const void* id = nullptr;
  Clock::time_point started;
  std::atomic<uint64_t> fired{0};
  // 0 running, 1 stop posted, 2 first marker ran, 3 stop confirmed: no
  // notification may come any more.
  std::atomic<int> phase{0};
  std::atomic<bool> claimed{false};  // one stopper only
};

class SoakExecutor;

// The timers of one hub. Notifications arrive on the hub's thread; stops
// come from any thread.
class TimerBook {
 public:
  // Starts a timer of @p form on @p hub's thread (called there).
  void StartOn(SoakExecutor& hub, TimerRec::Form form, uint32_t interval_ms,
               kq::osal::TimerMode mode);
  // A notification of the timer @p serial (OnTimer or a callback).
  void Notified(SoakExecutor& hub, uint64_t serial);
  // Claims a running timer to stop, or null.
  std::shared_ptr<TimerRec> ClaimOne(uint64_t pick);
  // Called after the stop of @p rec was posted from the calling thread:
  // posts the markers that confirm it.
  void ConfirmStop(SoakExecutor& hub, std::shared_ptr<TimerRec> rec);
  // Finds one-shots that never came.
  void CheckLate();
  std::size_t Running();
  // Claims every timer (for the end of the run).
  std::vector<std::shared_ptr<TimerRec>> ClaimAll();

 private:
  std::mutex mutex_;
  uint64_t next_serial_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<TimerRec>> timers_;
};

// Copies of a timer callback alive; each copy counts.
struct CallbackCounter {
  CallbackCounter();
  CallbackCounter(const CallbackCounter&);
  CallbackCounter& operator=(const CallbackCounter&) = default;
  ~CallbackCounter();
  static int64_t Live();
};

class SoakExecutor : public kq::osal::kq_executor {
 public:
  SoakExecutor(const ExecutorSpec& spec, std::shared_ptr<Tally> tally);

  Role role() const { return role_; }
  Tally& tally() { return *tally_; }
  const std::shared_ptr<Tally>& tally_ptr() const { return tally_; }
  TimerBook& timers() { return timers_; }

  uint64_t Signals(int signo) const;
  uint64_t DeadlockReports() const { return deadlocks_.load(); }
  bool ExitCalled() const { return exited_.load(); }

 protected:
  bool OnThreadInit() override;
  void OnThreadExit() override;
  void OnTimer(const void* id, void* param) override;
  int OnSignal(int signo) override;
  int OnDeadLocked(int count) override;

 private:
  const Role role_;
  std::shared_ptr<Tally> tally_;
  TimerBook timers_;
  std::atomic<uint64_t> usr1_{0};
  std::atomic<uint64_t> usr2_{0};
  std::atomic<uint64_t> deadlocks_{0};
  std::atomic<bool> exited_{false};
};

// The one place that makes soak executors: builds one for @p spec under
// shared ownership (its destruction sets @p life), selects its job lane,
// and leaves Run() to the caller.
std::shared_ptr<SoakExecutor> CreateExecutor(const ExecutorSpec& spec,
                                             std::shared_ptr<Tally> tally,
                                             std::shared_ptr<Life> life);

}  // namespace kq_soak

#endif  // KQ_OSAL_TESTS_SOAK_SOAK_EXECUTOR_H
