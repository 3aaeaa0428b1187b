// SPDX-License-Identifier: MIT
// A concrete executor for tests, and small bounded synchronisation helpers.
#ifndef KQ_OSAL_TESTS_SUPPORT_TEST_EXECUTOR_H
#define KQ_OSAL_TESTS_SUPPORT_TEST_EXECUTOR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "kq_osal/executor.h"

namespace kq_test {

// One-shot notification with bounded waits (never an unbounded wait).
class Notification {
 public:
  // The flag stays set for good, so a waiter that arrives after the call returns at once.
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    notified_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a notification sent before the wait began and ignores spurious wakeups;
    // the result is false only when the flag is still unset at the timeout.
    return cv_.wait_for(lock, timeout, [this] { return notified_; });
  }
  bool HasBeenNotified() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notified_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Counts to a target with bounded waits.
class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ += n;
    // Waiters may have different targets, so all of them must wake and test their own.
    cv_.notify_all();
  }
  int Value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  bool WaitFor(int target,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Reaching past the target counts too: with a target of 2, a single Add(3) ends the wait.
    return cv_.wait_for(lock, timeout, [&] { return value_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int value_ = 0;
};

// The job lane of the tests' executors: the batched lane when the
// environment says KQ_TEST_JOB_LANE=batched (the suite runs in either lane;
// a test of what only one lane promises sets its lane itself).
inline kq::osal::JobLane TestJobLane() {
  const char* const lane = std::getenv("KQ_TEST_JOB_LANE");
  return lane != nullptr && std::strcmp(lane, "batched") == 0
             ? kq::osal::JOB_LANE_BATCHED
             : kq::osal::JOB_LANE_SHARED;
}

// Executor whose hooks record their calls and forward to optional functions
// (set them before Run()); in the lane of TestJobLane().
class TestExecutor : public kq::osal::kq_executor {
 public:
  explicit TestExecutor(const char* name, bool blocking = false,
                        bool init_result = true)
      : kq_executor(name, blocking), init_result_(init_result) {
    SetJobLane(TestJobLane());
  }

  std::function<void()> on_init;
  std::function<void()> on_exit;
  std::function<void(const void*, void*)> on_timer;
  std::function<int(int)> on_signal;
  std::function<int(int)> on_deadlocked;

  std::atomic<int> init_calls{0};
  std::atomic<int> exit_calls{0};
  std::atomic<int> timer_calls{0};
  Notification exited;

  bool OnThreadInit() override {
    // The counters are atomic because a test may read them from another thread while a hook runs.
    ++init_calls;
    if (on_init) on_init();
    // The constructor's init_result is returned whatever on_init did, which lets a test choose a
    // failing start.
    return init_result_;
  }
  void OnThreadExit() override {
    ++exit_calls;
    if (on_exit) on_exit();
    // Notifying last means that whoever waited on exited also sees the counted call and the
    // finished on_exit.
    exited.Notify();
  }
  void OnTimer(const void* id, void* param) override {
    ++timer_calls;
    if (on_timer) on_timer(id, param);
  }
  int OnSignal(int signo) override {
    // Unlike the void hooks, this one replaces the base behaviour when its function is set, and
    // its result becomes the hook's result.
    if (on_signal) return on_signal(signo);
    return kq_executor::OnSignal(signo);
  }
  int OnDeadLocked(int count) override {
    if (on_deadlocked) return on_deadlocked(count);
    return kq_executor::OnDeadLocked(count);
  }

 private:
  bool init_result_;
};

// Runs @p fn on @p executor's thread through Invoke() and waits for it.
inline bool RunOn(
    kq::osal::kq_executor& executor, std::function<void()> fn,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // Shared with the job, since the job may finish after this function has timed out and returned.
  auto done = std::make_shared<Notification>();
  const int rc = executor.Invoke(
      [fn = std::move(fn), done](const kq::osal::kq_mq_msg&) {
        fn();
        done->Notify();
        return 0;
      },
      kq::osal::kq_mq_msg{});
  // A refused job returns false without waiting. A timeout does not cancel the job, so whatever fn
  // refers to must stay alive until the job has run.
  return rc == 0 && done->WaitFor(timeout);
}

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_TEST_EXECUTOR_H
