// SPDX-License-Identifier: MIT
#include "support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kq_test {

// Runs a test body in a forked child, gathers its output through one pipe and turns the way it
// ended into a ChildResult. RunInChild() drains the pipe before it reaps the child, so a child
// that prints a lot cannot stall on a full pipe, and one deadline bounds the reading. ChildCheck()
// and AwaitTheEnd() work on the child's side: they end it with status 101, which the parent reads
// back as exit_status.
void ChildCheck(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "child check failed: %s\n", what);
  std::fflush(stderr);
  _exit(101);
}

void AwaitTheEnd(std::chrono::milliseconds timeout, const char* what) {
  std::this_thread::sleep_for(timeout);
  ChildCheck(false, what);
  _exit(101);  // not reached: ChildCheck(false, ...) exits
}

ChildResult RunInChild(const std::function<void()>& body,
                       std::chrono::milliseconds timeout) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  // Text still buffered here would be copied by fork() and printed a second time by the child.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    int status = 0;
    try {
      body();
    } catch (...) {
      status = 100;
    }
    std::fflush(nullptr);
    _exit(status);
  }

  // While the parent holds a write end, read() can never report end of file.
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // The cast truncates, so 0.9 ms left counts as expired and poll() never gets a negative,
    // endless timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);  // our own child
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    // An interrupted poll() starts over with a freshly computed remainder.
    if (ready < 0) continue;
    if (ready == 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0)
      break;  // every writer closed: the child (and its children) ended
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);

  // The pipe closes when the child ends; a grandchild holding it open is
  // covered by the deadline above. Wait for the child itself, bounded too.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return result;
    if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(5)) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      waitpid(pid, &status, 0);
      break;
    }
    usleep(1000);
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace kq_test
