// SPDX-License-Identifier: MIT
// A gtest fixture around one TestExecutor, for the cases of one executor
// feature that each start a fresh executor and must never leave its thread
// behind.
#ifndef KQ_OSAL_TESTS_SUPPORT_EXECUTOR_FIXTURE_H
#define KQ_OSAL_TESTS_SUPPORT_EXECUTOR_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "support/log_capture.h"
#include "support/test_executor.h"

namespace kq_test {

// SetUp() clears the captured log lines and makes executor_ (not yet run);
// Start() runs it. TearDown() quits it and, when it was started and not
// stopped since, waits (bounded) for its thread to exit and joins it. A case
// may reset executor_ to take the executor's end into its own hands.
// Derived fixtures name the executor:
//   class Post : public kq_test::ExecutorFixture {
//    protected:
//     Post() : ExecutorFixture("post") {}
//   };
class ExecutorFixture : public ::testing::Test {
 protected:
  explicit ExecutorFixture(const char* name) : name_(name) {}

  void SetUp() override {
    ClearLogs();
    executor_ = std::make_shared<TestExecutor>(name_);
  }
  void TearDown() override {
    if (!executor_) return;
    executor_->Quit();
    if (started_) {
      ASSERT_TRUE(executor_->exited.WaitFor());
      executor_->Join();
    }
  }
  void Start() {
    executor_->Run();
    started_ = true;
  }
  void QuitAndJoin() {
    executor_->Quit();
    ASSERT_TRUE(executor_->exited.WaitFor());
    executor_->Join();
    started_ = false;
  }

  std::shared_ptr<TestExecutor> executor_;
  bool started_ = false;

 private:
  const char* name_;
};

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_EXECUTOR_FIXTURE_H
