// SPDX-License-Identifier: MIT
// Runs a test body in a forked child process with a deadline, for anything
// that ends the process, hooks signals or uses a process-wide singleton.
#ifndef KQ_OSAL_TESTS_SUPPORT_CHILD_PROCESS_H
#define KQ_OSAL_TESTS_SUPPORT_CHILD_PROCESS_H

#include <chrono>
#include <functional>
#include <string>

namespace kq_test {

struct ChildResult {
  bool exited = false;     // ended through exit()/_exit()
  int exit_status = -1;    // valid when exited
  bool signaled = false;   // ended by a signal
  int signal = 0;          // valid when signaled
  bool timed_out = false;  // killed at the deadline
  std::string output;      // everything the child wrote to stdout and stderr
};

// Forks; the child runs @p body and then _exit(0) (an exception leaving
// @p body gives status 100). The parent collects the child's output and
// kills it with SIGKILL when @p timeout passes.
ChildResult RunInChild(const std::function<void()>& body,
                       std::chrono::milliseconds timeout);

// Inside a child: reports a failed expectation on stderr and exits with 101.
void ChildCheck(bool ok, const char* what);

// Inside a child that something else is about to end (a signal, an exit on
// another thread): waits @p timeout, then fails as ChildCheck() does with
// @p what, the end that did not come.
[[noreturn]] void AwaitTheEnd(std::chrono::milliseconds timeout,
                              const char* what);

}  // namespace kq_test

#define KQ_CHILD_CHECK(cond) ::kq_test::ChildCheck((cond), #cond)

#endif  // KQ_OSAL_TESTS_SUPPORT_CHILD_PROCESS_H
