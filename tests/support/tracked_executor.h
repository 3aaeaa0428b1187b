// SPDX-License-Identifier: MIT
// A TestExecutor that reports its own destruction (and the thread it ran
// on) into state that outlives it, for tests of who destroys an executor
// and when.
#ifndef KQ_OSAL_TESTS_SUPPORT_TRACKED_EXECUTOR_H
#define KQ_OSAL_TESTS_SUPPORT_TRACKED_EXECUTOR_H

#include <atomic>
#include <memory>
#include <utility>

#include "kq_osal/base.h"
#include "support/test_executor.h"

namespace kq_test {

// Shared between a TrackedExecutor and the test; outlives the executor.
struct Tombstone {
  Notification destroyed;
  std::atomic<int> destroyed_on{0};  // kernel thread id of the destructor
  std::atomic<int> exit_calls{0};    // OnThreadExit() calls
};

class TrackedExecutor : public TestExecutor {
 public:
  TrackedExecutor(const char* name, std::shared_ptr<Tombstone> tombstone,
                  bool blocking = false)
      : TestExecutor(name, blocking), tombstone_(std::move(tombstone)) {
    Tombstone* const t = tombstone_.get();
    on_exit = [t] { ++t->exit_calls; };
  }
  ~TrackedExecutor() override {
    tombstone_->destroyed_on = kq::osal::get_current_thread_id();
    tombstone_->destroyed.Notify();
  }

 private:
  std::shared_ptr<Tombstone> tombstone_;
};

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_TRACKED_EXECUTOR_H
