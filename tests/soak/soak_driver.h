// SPDX-License-Identifier: MIT
// A driver thread of the soak: until the world's stop flag is set it picks
// activities at random (seeded) and checks what comes back; Finish() ends
// what it owns (its churned executors, watches, pending futures and delayed
// posts) with bounded waits.
#ifndef KQ_OSAL_TESTS_SOAK_SOAK_DRIVER_H
#define KQ_OSAL_TESTS_SOAK_SOAK_DRIVER_H

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kq_osal/delayed_post.h"
#include "kq_osal/watch.h"
#include "soak_common.h"
#include "soak_world.h"

namespace kq_soak {

// The activities by name, as --without takes them.
const std::vector<std::string>& ActivityNames();

class Driver {
 public:
  Driver(World& world, int index, uint64_t seed);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void Run();
  void Finish();

 private:
  struct Target {
    std::shared_ptr<SoakExecutor> exec;
    bool hub = false;
  };
  struct PendingCall {
    std::future<uint64_t> future;
    uint64_t expected;
    bool may_break;  // a churned executor may be destroyed first
    Clock::time_point deadline;
    std::string where;
  };
  struct PendingDelayed {
    kq::osal::kq_delayed_post post;
    TokenPtr token;
    int cancel_result;  // -1: not cancelled
    Clock::time_point due;
  };
  struct EventReach {
    Hub* hub;
    uint64_t id;
    Clock::time_point deadline;
  };
  struct OwnedExecutor {
    std::shared_ptr<SoakExecutor> exec;
    std::shared_ptr<Life> life;
    Clock::time_point retire_at;
    Clock::time_point quit_at;
    bool quit = false;
    int ending = 0;  // how it ends: 0 Quit+Join, 1 Quit without Join, 2 quit by
                     // its own job
  };
  struct FdItem;
  struct FileItem;

  void Step();
  Target PickTarget();
  Hub& PickHub();

  void DoInvoke();
  void DoPost();
  void DoCall();
  void DoInvokable();
  void DoTimer();
  void DoSignal();
  void DoEvent();
  void DoSemaphore();
  void DoPool();
  void DoPoolChurn();
  void DoProcess();
  void DoFdWatch();
  void DoFileWatch();
  void DoDelayed();
  void DoChurn();

  void CheckPending(bool final);
  void CheckCall(PendingCall& call);
  void Retire(OwnedExecutor& owned);
  void Bury(OwnedExecutor& owned);
  void EndFdItem(FdItem& item);
  void EndFileItem(FileItem& item);

  World& world_;
  const int index_;
  Rng rng_;
  std::deque<PendingCall> calls_;
  std::deque<PendingCall> submits_;
  std::deque<PendingDelayed> delayed_;
  std::deque<EventReach> reaches_;
  std::vector<OwnedExecutor> owned_;
  std::vector<std::unique_ptr<FdItem>> fds_;
  std::unique_ptr<FileItem> file_;
  uint64_t steps_ = 0;
  int long_posts_ = 0;  // delayed posts due after the run
};

}  // namespace kq_soak

#endif  // KQ_OSAL_TESTS_SOAK_SOAK_DRIVER_H
