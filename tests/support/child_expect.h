// SPDX-License-Identifier: MIT
// Shared checks for cases that run their body in a child process.
#ifndef KQ_OSAL_TESTS_SUPPORT_CHILD_EXPECT_H
#define KQ_OSAL_TESTS_SUPPORT_CHILD_EXPECT_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace kq_test {

// Polls @p pred every 2 ms until it holds or @p timeout passes.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The child exited with @p status before its deadline (not by a signal).
inline void ExpectExitStatus(const ChildResult& result, int status) {
  EXPECT_FALSE(result.timed_out) << result.output;
  EXPECT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.exit_status, status) << result.output;
}

// The child was ended by signal @p signo before its deadline.
inline void ExpectEndedBySignal(const ChildResult& result, int signo) {
  EXPECT_FALSE(result.timed_out) << result.output;
  EXPECT_TRUE(result.signaled) << result.output;
  EXPECT_EQ(result.signal, signo) << result.output;
}

// A child that ends with _exit() keeps status 0 after a ThreadSanitizer
// report, so the report itself must fail the case.
inline void ExpectNoSanitizerReport(const ChildResult& result) {
  for (const char* marker :
       {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
        "ERROR: LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(result.output.find(marker), std::string::npos) << result.output;
  }
}

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_CHILD_EXPECT_H
