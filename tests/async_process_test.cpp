// SPDX-License-Identifier: MIT
#include "kq_osal/async_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "io/process_testing.h"
#include "kq_log/kq_log.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/executor_fixture.h"
#include "support/log_capture.h"
#include "support/test_executor.h"
#include "watchdog/watchdog_testing.h"

// Starts real child processes through kq_async_process on an executor's loop and checks what the
// completion receives. Most cases go through Run(), which starts the child, waits for the
// completion on the test's thread and checks that the child has been reaped. Outcome carries the
// result from the executor's thread to the test's, guarded by its mutex and announced by its
// notification. The parameterised suite repeats its cases with pidfds allowed and with polling
// forced, through a process-wide switch that is set before the executor starts and restored after
// it has ended. The cases that change how SIGCHLD is handled run in a child process of their own.
extern char** environ;

namespace {

using kq::osal::kq_async_process;
using kq::osal::t_kq_process_options;
using kq::osal::t_kq_process_result;
using std::chrono::milliseconds;
namespace process_testing = kq::osal::process_testing;

constexpr int kError = KQ_LOG_LEVEL_ERROR;
// How much slower than natively the suite runs (sanitizers, valgrind, qemu).
constexpr int kSlowdown = KQ_OSAL_TEST_SLOWDOWN;

// The completion's result, handed over to the test's thread.
struct Outcome {
  // Comes after the result is stored, so a test waits for this first and then calls Get() for a
  // complete result.
  kq_test::Notification done;
  std::mutex mutex;
  t_kq_process_result result;  // under mutex
  // Written under the mutex. Run() reads it without the lock, relying on its wait for done
  // beforehand.
  bool on_executor_thread = false;
  // A count and not a flag, so that a completion delivered twice shows.
  int calls = 0;

  // The callback keeps this Outcome and the executor by reference. Both must stay alive for as
  // long as the completion can still run.
  kq_async_process::Completion Catch(kq::osal::kq_executor& executor) {
    return [this, &executor](const t_kq_process_result& r) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        on_executor_thread = executor.IsThisThread();
        ++calls;
      }
      // Notified after the lock's scope has closed, so the woken thread does not run into a mutex
      // still held here.
      done.Notify();
    };
  }
  // Returns a copy made under the lock. Before the completion this is the default result, not an
  // error.
  t_kq_process_result Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return result;
  }
};

// The child pid has been reaped: neither running nor a zombie.
bool Reaped(pid_t pid) {
  int status;
  // With WNOHANG, waitpid() returns 0 for a child still running and the pid for a zombie, and both
  // give false here. Asking about a zombie also reaps it, so a second call for the same pid would
  // give true.
  return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The program is run directly: characters such as $ and * in the arguments reach it as they are.
t_kq_process_options Args(std::vector<std::string> argv) {
  t_kq_process_options options;
  options.argv = std::move(argv);
  return options;
}

// Names the shell in the argument vector and leaves the shell option alone. The pid and the status
// in the result are therefore those of /bin/sh.
t_kq_process_options Sh(const std::string& script) {
  t_kq_process_options options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

// Whether posix_spawn() reports a failed exec, as glibc's vfork-style spawn
// does. Under qemu-user, which runs the child as a fork, the child exits
// with 127 instead.
bool SpawnReportsExecErrors() {
  // A writable array, since the argument vector holds char* and not const char*.
  char missing[] = "/nonexistent/kq-probe";
  char* argv[] = {missing, nullptr};
  pid_t pid;
  // A non-zero return is the error number itself, and then there is no child to wait for.
  if (posix_spawn(&pid, missing, nullptr, nullptr, argv, environ) != 0) {
    return true;
  }
  int status;
  // Reaps the probe's child, which would otherwise stay behind as a zombie of the test process.
  waitpid(pid, &status, 0);
  return false;
}

// Every case of the parameterised suites runs once per way of reaping.
class AsyncProcess : public kq_test::ExecutorFixture,
                     public ::testing::WithParamInterface<bool> {
 protected:
  AsyncProcess() : ExecutorFixture("process") {}
  void SetUp() override {
    ExecutorFixture::SetUp();
    // Set before Start(), so the way of reaping is chosen before the test body launches a child.
    process_testing::SetPidfdAllowed(GetParam());
    Start();
  }
  void TearDown() override {
    // The executor is taken down first, while the switch still has this case's value. The switch
    // outlives the fixture, so it then goes back to true for the tests that follow.
    ExecutorFixture::TearDown();
    process_testing::SetPidfdAllowed(true);
  }

  // Runs @p options to its completion.
  t_kq_process_result Run(t_kq_process_options options) {
    Outcome outcome;
    auto process = kq_async_process::Start(*executor_, std::move(options),
                                           outcome.Catch(*executor_));
    EXPECT_NE(process, nullptr);
    // A null process is a refused request, for which no completion comes. Waiting would only use
    // up the full 20 seconds.
    if (!process) return {};
    // Bounded, so that a lost completion fails the test and does not hang it.
    EXPECT_TRUE(outcome.done.WaitFor(std::chrono::seconds(20)));
    EXPECT_TRUE(outcome.on_executor_thread);
    const t_kq_process_result result = outcome.Get();
    // Holds for a failed start as well, where both are 0.
    EXPECT_EQ(process->GetPid(), result.pid);
    // waitpid(0) would ask about any child in this process group, so a start that failed must not
    // reach Reaped().
    if (result.pid > 0) {
      EXPECT_TRUE(Reaped(result.pid)) << "the child is left as a zombie";
    }
    return result;
  }
};

INSTANTIATE_TEST_SUITE_P(Reaping, AsyncProcess, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           // The name becomes the end of each test's name, so a gtest filter can
                           // pick one way of reaping.
                           return param_info.param ? "Pidfd" : "Polling";
                         });

// A child that exits has its code in exit_status and 0 in term_signal. A child ended by a signal
// has -1 in exit_status and the signal's number in term_signal.
TEST_P(AsyncProcess, ReportsStatusSignalAndOutput) {
  struct Case {
    const char* name;
    t_kq_process_options options;
    int exit_status;
    int term_signal;
    std::string output;
    std::string error;
  };
  t_kq_process_options shell;
  shell.shell = true;
  // With the shell option the one argument is a whole command line. $$ is the shell's own pid, so
  // the shell writes "shell" and then ends itself with SIGTERM.
  shell.argv = {"echo shell; kill -TERM $$"};
  t_kq_process_options path_lookup;
  path_lookup.argv = {"true"};
  const Case cases[] = {
      {"exit code and both streams",
       Sh("printf 'a\\nb\\n'; printf err >&2; exit 3"), 3, 0, "a\nb\n", "err"},
      {"a shell command ended by a signal", shell, -1, SIGTERM, "shell\n", ""},
      {"a program found in PATH", path_lookup, 0, 0, "", ""},
      {"arguments pass unchanged, no shell",
       Args({"/bin/echo", "$HOME", "a  b", "*"}), 0, 0, "$HOME a  b *\n", ""},
  };
  // The counters are running totals for the whole process, so only their growth during this test's
  // cases is compared.
  const uint64_t by_pidfd = process_testing::ReapedByPidfd();
  const uint64_t by_polling = process_testing::ReapedByPolling();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const t_kq_process_result result = Run(c.options);
    EXPECT_GT(result.pid, 0);
    EXPECT_EQ(result.start_error, 0);
    EXPECT_EQ(result.wait_error, 0);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.term_signal, c.term_signal);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.output_truncated || result.error_truncated);
  }
  const uint64_t count = sizeof cases / sizeof cases[0];
  // The way of reaping asked for is the one taken, where the kernel (or the
  // emulator) has pidfds.
  const int probe = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (probe >= 0) close(probe);
  // Pidfds must be both asked for and available. With the four cases above the counters then grow
  // by 4 and 0, otherwise by 0 and 4.
  const bool pidfd = GetParam() && probe >= 0;
  EXPECT_EQ(process_testing::ReapedByPidfd() - by_pidfd, pidfd ? count : 0);
  EXPECT_EQ(process_testing::ReapedByPolling() - by_polling, pidfd ? 0 : count);
}

TEST_P(AsyncProcess, EnvironmentWorkingFolderAndInput) {
  char folder[] = "/tmp/kq_process_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // ${HOME-unset} prints "unset" only if HOME is missing, which shows that the given environment
  // replaces this process's own and does not add to it.
  t_kq_process_options options = Sh("echo \"$FOO:${HOME-unset}\"; pwd; cat");
  // PATH has to be given again, because the shell needs it to find cat.
  options.environment =
      std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  options.working_dir = folder;
  // More than a socket buffer, so that the input is fed in several rounds.
  options.input = std::string(300000, 'x') + "end";
  // 1048576 bytes, well above the 300003 that cat echoes, so nothing is cut here.
  options.output_limit = 1 << 20;
  const t_kq_process_result result = Run(options);
  // cat ends only at the end of its input, so an exit at all shows that the input is closed after
  // its last byte.
  EXPECT_EQ(result.exit_status, 0);
  // rfind() with position 0 can match only at the start, so 0 means that the output begins with
  // this text.
  EXPECT_EQ(result.output.rfind("bar:unset\n" + std::string(folder) + "\n", 0),
            0u);
  // 10 bytes for the first line, 22 for the folder's path and 1 for its newline, then 300000 times
  // x and the 3 of "end": 300036 in all.
  EXPECT_EQ(result.output.size(),
            std::string("bar:unset\n").size() + strlen(folder) + 1 + 300003);
  rmdir(folder);
}

// The child leaves while most of the 1048576 bytes are still unsent. Feeding has to stop by
// itself, and the child's status must still be reported.
TEST_P(AsyncProcess, InputThatTheChildDoesNotReadEndsCleanly) {
  t_kq_process_options options = Sh("exit 0");
  options.input = std::string(1 << 20, 'x');  // more than the pipe takes
  const t_kq_process_result result = Run(options);
  EXPECT_EQ(result.exit_status, 0);  // and no SIGPIPE for this process
}

TEST_P(AsyncProcess, OutputBeyondTheLimitIsCutAndSaidSo) {
  // tr turns the zero bytes into letters that can be compared. The last printf runs only when the
  // pipeline has ended, so output beyond the limit must not leave tr blocked on a full pipe.
  t_kq_process_options options =
      Sh("head -c 200000 /dev/zero | tr '\\0' o; printf e >&2");
  options.output_limit = 1000;
  const t_kq_process_result result = Run(options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, std::string(1000, 'o'));
  EXPECT_TRUE(result.output_truncated);
  // Each stream has its own truncation flag: the cut in the output leaves the error text whole and
  // unmarked.
  EXPECT_EQ(result.error, "e");
  EXPECT_FALSE(result.error_truncated);
}

TEST_P(AsyncProcess, StreamsLinesToCallbacks) {
  std::vector<std::string> out, err;  // the executor's thread, then ours
  t_kq_process_options options =
      Sh("printf 'one\\n\\ntwo\\nabcdefghij\\nlast'; printf 'e1\\ne2\\n' >&2");
  // For line callbacks the limit bounds the length of one line. The ten letters abcdefghij arrive
  // as "abcd", "efgh" and "ij".
  options.output_limit = 4;
  options.on_output_line = [&](const std::string& line) {
    out.push_back(line);
  };
  options.on_error_line = [&](const std::string& line) { err.push_back(line); };
  const t_kq_process_result result = Run(options);
  EXPECT_EQ(result.exit_status, 0);
  // An empty line is delivered as an empty string, and "last" is delivered although no newline
  // ends it. The vectors need no lock here because Run() has waited for the completion.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "", "two", "abcd", "efgh",
                                           "ij", "last"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));
  // Lines handed to a callback are not collected in the result as well.
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error, "");
}

// Takes about @p time of the calling thread.
void Spin(std::chrono::nanoseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A child that writes lines as fast as it can does not hold its executor:
// its output is handed over a slice per turn of the loop, so that jobs and
// timers keep their latency while the lines keep coming, and Terminate()
// gets through. The line callback takes a microsecond a line, so that the
// child always writes faster than the lines are taken: reading on until
// the pipe runs dry would hold the loop for as long as the child lives.
TEST_P(AsyncProcess, FloodingChildLeavesTheLoopToJobsAndTimers) {
  using std::chrono::steady_clock;
  // The longest gap between the ticks of a 5 ms repeating timer.
  struct Ticks {
    steady_clock::time_point last{};
    steady_clock::duration worst{0};
  };
  const auto ticks = std::make_shared<Ticks>();  // the executor's thread
  const void* timer = nullptr;
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    executor_->on_timer = [ticks](const void*, void*) {
      const steady_clock::time_point now = steady_clock::now();
      if (ticks->last != steady_clock::time_point{}) {
        ticks->worst = std::max(ticks->worst, now - ticks->last);
      }
      ticks->last = now;
    };
    timer = executor_->StartTimer(nullptr, 5, true);
  }));
  ASSERT_NE(timer, nullptr);
  const auto lines = std::make_shared<std::atomic<uint64_t>>(0);
  t_kq_process_options options = Args({"yes"});
  options.on_output_line = [lines](const std::string&) {
    lines->fetch_add(1, std::memory_order_relaxed);
    Spin(std::chrono::microseconds(1));
  };
  Outcome outcome;
  auto process = kq_async_process::Start(*executor_, std::move(options),
                                         outcome.Catch(*executor_));
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(kq_test::WaitUntil([&] { return lines->load() > 0; },
                                 std::chrono::seconds(10 * kSlowdown)));
  const uint64_t before = lines->load();
  steady_clock::duration worst{0};
  int calls = 0;
  const steady_clock::time_point begin = steady_clock::now();
  while (steady_clock::now() - begin < std::chrono::seconds(1) || calls < 20) {
    const steady_clock::time_point sent = steady_clock::now();
    std::future<void> back = executor_->Call([] {});
    if (back.wait_for(std::chrono::seconds(10 * kSlowdown)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "a Call() waited for the child's output to pause";
      kill(-process->GetPid(), SIGKILL);  // ends the flood, frees the loop
      break;
    }
    worst = std::max(worst, steady_clock::now() - sent);
    ++calls;
  }
  const uint64_t during = lines->load() - before;
  process->Terminate();
  ASSERT_TRUE(outcome.done.WaitFor(std::chrono::seconds(20 * kSlowdown)));
  EXPECT_EQ(outcome.Get().term_signal, SIGTERM);
  steady_clock::duration worst_tick{0};
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    executor_->StopTimer(timer);
    worst_tick = ticks->worst;
  }));
  // Generous: a slice takes well under a millisecond here.
  const auto ms = [](steady_clock::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
  };
  const int64_t bound_ms = 50 * kSlowdown;
  EXPECT_LT(ms(worst), bound_ms) << "the slowest of " << calls << " calls";
  EXPECT_LT(ms(worst_tick), bound_ms + 5) << "the longest gap between ticks";
  EXPECT_GT(during, 10000u) << "the child did not flood while the calls ran";
}

// Far more lines than a slice takes, on both streams at once, and a pipe's
// worth still unread on each when the child exits: every line comes once,
// in order, and the completion after the last.
TEST_P(AsyncProcess, EveryLineArrivesOnceInOrderBeforeTheCompletion) {
  constexpr int kLines = 100000;
  struct Seen {
    std::vector<std::string> lines[2];  // output, error
    std::size_t at_completion[2] = {0, 0};
    t_kq_process_result result;
  };
  const auto seen = std::make_shared<Seen>();  // the executor's thread
  t_kq_process_options options =
      Sh("seq " + std::to_string(kLines) + " & seq " + std::to_string(kLines) +
         " >&2; wait");
  options.on_output_line = [seen](const std::string& line) {
    seen->lines[0].push_back(line);
  };
  options.on_error_line = [seen](const std::string& line) {
    seen->lines[1].push_back(line);
  };
  kq_test::Notification done;
  auto process =
      kq_async_process::Start(*executor_, std::move(options),
                              [seen, &done](const t_kq_process_result& result) {
                                seen->at_completion[0] = seen->lines[0].size();
                                seen->at_completion[1] = seen->lines[1].size();
                                seen->result = result;
                                done.Notify();
                              });
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(30 * kSlowdown)));
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));  // after the completion
  EXPECT_EQ(seen->result.exit_status, 0);
  for (int tag : {0, 1}) {
    SCOPED_TRACE(tag == 0 ? "output" : "error");
    const std::vector<std::string>& lines = seen->lines[tag];
    EXPECT_EQ(seen->at_completion[tag], static_cast<std::size_t>(kLines));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    int wrong = 0;
    while (wrong < kLines && lines[wrong] == std::to_string(wrong + 1)) {
      ++wrong;
    }
    EXPECT_EQ(wrong, kLines) << "line " << wrong + 1 << " is \""
                             << (wrong < kLines ? lines[wrong] : "") << "\"";
  }
}

// A child that leaves a process behind writing to its output completes
// when it exits, with what the pipe held then: the writer left behind,
// faster than the line callback (which takes a microsecond a line), is not
// waited for, though the pipe never runs dry.
TEST_P(AsyncProcess, WriterLeftBehindDoesNotHoldTheCompletionBack) {
  const auto lines = std::make_shared<std::atomic<uint64_t>>(0);
  t_kq_process_options options = Sh("yes & sleep 0.2; exit 2");
  options.on_output_line = [lines](const std::string&) {
    lines->fetch_add(1, std::memory_order_relaxed);
    Spin(std::chrono::microseconds(1));
  };
  Outcome outcome;
  auto process = kq_async_process::Start(*executor_, std::move(options),
                                         outcome.Catch(*executor_));
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(kq_test::WaitUntil([&] { return process->GetPid() > 0; },
                                 std::chrono::seconds(10 * kSlowdown)));
  const pid_t pid = process->GetPid();
  const bool completed =
      outcome.done.WaitFor(std::chrono::seconds(20 * kSlowdown));
  kill(-pid, SIGKILL);  // the writer, left in the child's process group
  ASSERT_TRUE(completed || outcome.done.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(completed) << "the completion waited for the writer";
  EXPECT_EQ(outcome.Get().exit_status, 2);
  EXPECT_GT(lines->load(), 0u);
}

// A child that leaves a process of its own holding its output completes
// when it exits, with what it wrote, without waiting for the end of the
// output.
TEST_P(AsyncProcess, CompletesWhenTheChildExitsWhileItsOutputStaysOpen) {
  const auto start = std::chrono::steady_clock::now();
  const t_kq_process_result result =
      Run(Sh("echo before; sleep 30 & echo after; exit 2"));
  // 15 seconds is well under the sleep's 30, so waiting for the pipe to close would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.output, "before\nafter\n");
  // The sleep is left in the child's process group.
  if (result.pid > 0) kill(-result.pid, SIGKILL);
}

// What each stream of the child is, as the child sees it, and what the
// result holds of it, for each way of handling the two streams.
TEST_P(AsyncProcess, OutputStreamsAreCapturedDiscardedOrInherited) {
  using kq::osal::kq_process_output;
  // readlink() writes no terminating zero, so the string is built from the returned length. A
  // failure gives "?", which resembles no real target.
  const auto target = [](const std::string& link) {
    char buffer[4096];
    const ssize_t got = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got))
                   : std::string("?");
  };
  // What this process has as its own output and error, at index 0 and 1 like the cases' pairs. An
  // inherited stream must show the same target.
  const std::string ours[2] = {target("/proc/self/fd/1"),
                               target("/proc/self/fd/2")};
  char report[] = "/tmp/kq_process_fds_XXXXXX";
  const int report_fd = mkstemp(report);
  ASSERT_GE(report_fd, 0);
  // Only the file's name is needed: the shell writes the file and each case reads it back.
  close(report_fd);
  struct Case {
    const char* name;
    kq_process_output to[2];  // standard output, standard error
  };
  const kq_process_output capture = kq_process_output::capture;
  const kq_process_output discard = kq_process_output::discard;
  const kq_process_output inherit = kq_process_output::inherit;
  const Case cases[] = {
      {"both captured (the default)", {capture, capture}},
      {"output discarded", {discard, capture}},
      {"error discarded", {capture, discard}},
      {"both discarded", {discard, discard}},
      {"output inherited", {inherit, capture}},
      {"error inherited", {discard, inherit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // $$ stays the main shell's pid inside $(...), so the links read are the shell's own and not
    // the substitution's pipe. They go to a file because the streams under test may be discarded.
    // The redirection empties the file first, so each case sees only its own two lines.
    t_kq_process_options options =
        Sh(std::string("a=$(readlink /proc/$$/fd/1); b=$(readlink "
                       "/proc/$$/fd/2); printf '%s\\n%s\\n' \"$a\" \"$b\" > ") +
           report + "; echo kq-out; echo kq-err >&2; exit 5");
    options.output_to = c.to[0];
    options.error_to = c.to[1];
    const t_kq_process_result result = Run(options);
    EXPECT_EQ(result.exit_status, 5);
    // Inherited output goes straight to this process's stream, so the result holds nothing of it,
    // just as for discarded output.
    EXPECT_EQ(result.output, c.to[0] == capture ? "kq-out\n" : "");
    EXPECT_EQ(result.error, c.to[1] == capture ? "kq-err\n" : "");
    EXPECT_FALSE(result.output_truncated || result.error_truncated);
    std::ifstream file(report);
    // Here fd is an index into the pairs, and the child's descriptor is one higher: 0 is standard
    // output, 1 is standard error.
    for (int fd : {0, 1}) {
      std::string seen;
      std::getline(file, seen);
      SCOPED_TRACE("descriptor " + std::to_string(fd + 1) + ": " + seen);
      switch (c.to[fd]) {
        case kq_process_output::capture:
          EXPECT_EQ(seen.rfind("pipe:[", 0), 0u);
          // The test's own output may be a pipe too, for example when it is run with output
          // redirected. The number in the brackets then tells a new pipe from the inherited one.
          EXPECT_NE(seen, ours[fd]);
          break;
        case kq_process_output::discard:
          EXPECT_EQ(seen, "/dev/null");
          break;
        case kq_process_output::inherit:
          EXPECT_EQ(seen, ours[fd]);
          break;
      }
    }
  }
  unlink(report);
}

TEST_P(AsyncProcess, TimeoutSendsSigtermThenSigkill) {
  struct Case {
    const char* name;
    const char* script;
    int term_signal;
  };
  // The second script goes on after its sleep, so if only the sleep were killed, the shell would
  // report exit code 0 and not SIGKILL.
  const Case cases[] = {
      {"a child that ends on SIGTERM", "sleep 30", SIGTERM},
      // The shell and its sleep ignore SIGTERM; SIGKILL ends the group.
      {"a child that ignores SIGTERM", "trap '' TERM; sleep 30; exit 0",
       SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_kq_process_options options = Sh(c.script);
    // SIGTERM is due after 100 ms and SIGKILL 200 ms later, so the stubborn child ends after about
    // 300 ms and not after its 30 seconds.
    options.timeout = milliseconds(100);
    options.kill_grace = milliseconds(200);
    const auto begin = std::chrono::steady_clock::now();
    const t_kq_process_result result = Run(options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.term_signal, c.term_signal);
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              std::chrono::seconds(15));
  }
}

TEST_P(AsyncProcess, TerminateFromAnotherThread) {
  Outcome outcome;
  auto process = kq_async_process::Start(*executor_, Sh("sleep 30"),
                                         outcome.Catch(*executor_));
  ASSERT_NE(process, nullptr);
  // Called from outside the executor's thread, Start() may return before the child exists. A
  // positive pid means that there is a process to signal.
  ASSERT_TRUE(kq_test::WaitUntil([&] { return process->GetPid() > 0; },
                                 std::chrono::seconds(10)));
  process->Terminate();
  ASSERT_TRUE(outcome.done.WaitFor(std::chrono::seconds(20)));
  const t_kq_process_result result = outcome.Get();
  EXPECT_EQ(result.term_signal, SIGTERM);
  // SIGTERM ends the child after a timeout too; this flag is what tells the two apart.
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(Reaped(result.pid));
  process->Terminate();  // after the end: nothing happens
  // An empty job that runs to its end shows that the loop still works after the late call.
  EXPECT_TRUE(kq_test::RunOn(*executor_, [] {}));
}

TEST_P(AsyncProcess, ProgramThatCannotStartIsReported) {
  char folder[] = "/tmp/kq_process_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The folder is new and empty, so this path cannot exist.
  const std::string missing = std::string(folder) + "/missing";
  struct Case {
    const char* name;
    t_kq_process_options options;
    int start_error;
  };
  t_kq_process_options in_missing_folder;
  // This program exists, so ENOENT can come only from the working folder.
  in_missing_folder.argv = {"/bin/true"};
  in_missing_folder.working_dir = missing;
  const Case cases[] = {
      {"no such program", Args({missing}), ENOENT},
      {"no such program in PATH", Args({"kq-no-such-program-here"}), ENOENT},
      {"a folder is not a program", Args({folder}), EACCES},
      {"no such working folder", in_missing_folder, ENOENT},
  };
  const bool reported = SpawnReportsExecErrors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves only this case's lines in the log, so that exactly one can be asked for below.
    kq_test::ClearLogs();
    const t_kq_process_result result = Run(c.options);
    // The child was created before its exec failed. The failure then looks like an ordinary exit
    // with code 127, with a pid and no start error.
    if (!reported) {
      EXPECT_GT(result.pid, 0);
      EXPECT_EQ(result.exit_status, 127);
      continue;
    }
    EXPECT_EQ(result.pid, 0);
    EXPECT_EQ(result.start_error, c.start_error);
    EXPECT_EQ(result.exit_status, -1);
    // The line names the program even when the working folder is at fault: "Process /bin/true not
    // started: " and the text for ENOENT.
    EXPECT_EQ(kq_test::CountLogs(
                  kError, "Process " + c.options.argv[0] +
                              " not started: " + strerror(c.start_error)),
              1u);
  }
  rmdir(folder);
}

// Started in a job of the executor, the child is spawned before Start()
// returns; the completion, also that of a start that failed, comes later
// as a job of its own, once.
TEST_P(AsyncProcess, StartOnTheExecutorsThreadSpawnsAtOnce) {
  struct Case {
    const char* name;
    t_kq_process_options options;
    bool starts;
  };
  const Case cases[] = {
      {"a program", Args({"/bin/true"}), true},
      {"no such program", Args({"/nonexistent/kq-program"}), false},
  };
  const bool reported = SpawnReportsExecErrors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    std::shared_ptr<kq_async_process> process;
    // Neither a pid of 0, which a failed start gives, nor a call count can be -1, so a value that
    // was never set stands out.
    pid_t pid_at_return = -1;
    int calls_at_return = -1;
    ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
      process = kq_async_process::Start(*executor_, c.options,
                                        outcome.Catch(*executor_));
      if (process) pid_at_return = process->GetPid();
      std::lock_guard<std::mutex> lock(outcome.mutex);
      // The loop is busy with this job, so a completion already counted here can only have been
      // called from within Start().
      calls_at_return = outcome.calls;
    }));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(calls_at_return, 0) << "the completion ran inside Start()";
    ASSERT_TRUE(outcome.done.WaitFor(std::chrono::seconds(20)));
    // One more pass through the loop after the first completion, so that a second one queued
    // behind it would run before the count is read.
    ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
    const t_kq_process_result result = outcome.Get();
    // For a start that failed, both are 0.
    EXPECT_EQ(pid_at_return, result.pid);
    if (c.starts || !reported) {
      EXPECT_GT(result.pid, 0);
      EXPECT_EQ(result.exit_status, c.starts ? 0 : 127);
      EXPECT_TRUE(Reaped(result.pid));
    } else {
      EXPECT_EQ(result.start_error, ENOENT);
    }
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.calls, 1);
  }
}

TEST_P(AsyncProcess, ChildGetsNoDescriptorOfTheLibrary) {
  // Descriptors this test process leaves open across exec (inherited from
  // whoever started it) are not the library's.
  std::set<std::string> allowed = {"0", "1", "2"};
  // F_GETFD fails for a closed number. An open descriptor without FD_CLOEXEC survives exec and
  // would reach the child in any case.
  for (int fd = 0; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
      allowed.insert(std::to_string(fd));
  }
  // ls's own, for the folder it lists: the lowest number still free.
  for (int fd = 3;; ++fd) {
    // insert() reports true for the first number not yet in the set: with 0, 1, 2 and 3 allowed,
    // this adds 4 and stops.
    if (allowed.insert(std::to_string(fd)).second) break;
  }
  // Another process with every kind of pipe runs meanwhile.
  Outcome other;
  // cat reads the input to its end, and the sleep then keeps this child alive while the other one
  // lists its descriptors.
  t_kq_process_options busy = Sh("cat; sleep 30");
  busy.input = "x";
  auto running =
      kq_async_process::Start(*executor_, busy, other.Catch(*executor_));
  ASSERT_NE(running, nullptr);
  t_kq_process_options options;
  options.argv = {"ls", "/proc/self/fd"};
  // Gives the listing child an input pipe as well, so all three of its streams are set up by the
  // library.
  options.input = "y";
  const t_kq_process_result result = Run(options);
  ASSERT_EQ(result.exit_status, 0) << result.error;
  std::istringstream lines(result.output);
  // ls writes one name per line when its output is not a terminal, so each line is one descriptor
  // number.
  for (std::string fd; std::getline(lines, fd);) {
    EXPECT_EQ(allowed.count(fd), 1u) << "the child inherited descriptor " << fd;
  }
  running->Terminate();
  // The completion refers to other, so it has to arrive before other goes out of scope.
  EXPECT_TRUE(other.done.WaitFor(std::chrono::seconds(20)));
}

TEST_P(AsyncProcess, QuitKillsAndReapsTheChildWithoutCompletion) {
  Outcome outcome;
  auto process = kq_async_process::Start(*executor_, Sh("sleep 30"),
                                         outcome.Catch(*executor_));
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(kq_test::WaitUntil([&] { return process->GetPid() > 0; },
                                 std::chrono::seconds(10)));
  const pid_t pid = process->GetPid();
  QuitAndJoin();
  // Asked once, without waiting: the child must already be reaped by the time the executor's
  // thread has been joined.
  EXPECT_TRUE(Reaped(pid));
  EXPECT_FALSE(outcome.done.HasBeenNotified());
  process->Terminate();  // the executor lives, its loop has ended: nothing
}

// Bad requests are refused at once, with one line each.
TEST(AsyncProcessRefusal, BadRequestsAreRefused) {
  kq_test::ClearLogs();
  auto executor = std::make_shared<kq_test::TestExecutor>("refusal");
  executor->Run();
  ASSERT_TRUE(kq_test::RunOn(*executor, [] {}));  // its start line is out
  struct Case {
    const char* name;
    t_kq_process_options options;
    const char* line;
  };
  t_kq_process_options two_for_shell;
  two_for_shell.shell = true;
  two_for_shell.argv = {"echo", "a"};
  t_kq_process_options lines_of_discarded = Args({"/bin/true"});
  lines_of_discarded.output_to = kq::osal::kq_process_output::discard;
  // The callback does nothing, since setting it is enough to have the request refused.
  lines_of_discarded.on_output_line = [](const std::string&) {};
  t_kq_process_options lines_of_inherited = Args({"/bin/true"});
  lines_of_inherited.error_to = kq::osal::kq_process_output::inherit;
  lines_of_inherited.on_error_line = [](const std::string&) {};
  const Case cases[] = {
      {"empty argument vector", t_kq_process_options{},
       "Process refused: no program"},
      {"empty program name", Args({""}), "Process refused: no program"},
      {"shell with two arguments", two_for_shell,
       "Process refused: a shell command is one argument"},
      {"line callback for discarded output", lines_of_discarded,
       "Process refused: a line callback needs captured output"},
      {"line callback for inherited error", lines_of_inherited,
       "Process refused: a line callback needs captured output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kq_test::ClearLogs();
    bool called = false;
    EXPECT_EQ(kq_async_process::Start(
                  *executor, c.options,
                  [&](const t_kq_process_result&) { called = true; }),
              nullptr);
    // One line in total and one that matches, so the refusal logs its reason and nothing else.
    EXPECT_EQ(kq_test::Logs().size(), 1u);
    EXPECT_EQ(kq_test::CountLogs(kError, c.line), 1u);
    // A completion queued by mistake would run before this empty job, so the flag is final
    // afterwards.
    EXPECT_TRUE(kq_test::RunOn(*executor, [] {}));
    EXPECT_FALSE(called);
  }
  executor->Quit();
  ASSERT_TRUE(executor->exited.WaitFor());
  executor->Join();
  // A stopped executor refuses too (Post()'s line).
  kq_test::ClearLogs();
  EXPECT_EQ(kq_async_process::Start(*executor, Sh("true"), nullptr), nullptr);
  EXPECT_EQ(kq_test::Logs().size(), 1u);
}

// An application that hooks SIGCHLD keeps getting it, and the library still
// gets its child's status. In a child process: it hooks a signal.
TEST(AsyncProcessSigchld, ApplicationKeepsItsSigchldHook) {
  for (bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "pidfd" : "polling");
    // The signal hook and the changed reaping switch stay in the child process and do not reach
    // the other tests.
    const kq_test::ChildResult child = kq_test::RunInChild(
        [pidfd] {
          process_testing::SetPidfdAllowed(pidfd);
          auto executor = std::make_shared<kq_test::TestExecutor>("sigchld");
          // Atomic, as it is raised in the executor's callback and read from the thread that waits
          // below.
          std::atomic<int> sigchld{0};
          executor->on_signal = [&](int signo) {
            if (signo == SIGCHLD) ++sigchld;
            return 1;
          };
          // Hooked before the process is started, so the child's end cannot come before the hook
          // is in place.
          executor->HookSignal(SIGCHLD);
          executor->Run();
          Outcome outcome;
          auto process = kq_async_process::Start(*executor, Sh("exit 7"),
                                                 outcome.Catch(*executor));
          KQ_CHILD_CHECK(process != nullptr);
          KQ_CHILD_CHECK(outcome.done.WaitFor(std::chrono::seconds(20)));
          KQ_CHILD_CHECK(outcome.Get().exit_status == 7);
          KQ_CHILD_CHECK(outcome.Get().wait_error == 0);
          // The signal and the completion arrive by separate ways in no fixed order, so the count
          // is waited for.
          KQ_CHILD_CHECK(kq_test::WaitUntil([&] { return sigchld.load() > 0; },
                                            std::chrono::seconds(10)));
          executor->Quit();
          KQ_CHILD_CHECK(executor->exited.WaitFor());
          executor->Join();
        },
        std::chrono::seconds(60));
    kq_test::ExpectExitStatus(child, 0);
  }
}

// An application that ignores SIGCHLD makes the kernel reap children at
// once: the completion still comes, with the wait's error.
TEST(AsyncProcessSigchld, IgnoredSigchldIsReportedAsWaitError) {
  const kq_test::ChildResult child = kq_test::RunInChild(
      [] {
        // Set before the child is started. From then on the kernel keeps no zombie, and no status,
        // for a child that ends.
        signal(SIGCHLD, SIG_IGN);
        auto executor = std::make_shared<kq_test::TestExecutor>("ignored");
        executor->Run();
        Outcome outcome;
        auto process = kq_async_process::Start(*executor, Sh("exit 7"),
                                               outcome.Catch(*executor));
        KQ_CHILD_CHECK(process != nullptr);
        KQ_CHILD_CHECK(outcome.done.WaitFor(std::chrono::seconds(20)));
        KQ_CHILD_CHECK(outcome.Get().wait_error == ECHILD);
        // The child's 7 is lost with its status, so the exit status keeps the value that means
        // there is none.
        KQ_CHILD_CHECK(outcome.Get().exit_status == -1);
        executor->Quit();
        KQ_CHILD_CHECK(executor->exited.WaitFor());
        executor->Join();
      },
      std::chrono::seconds(60));
  kq_test::ExpectExitStatus(child, 0);
}

// Whether @p pid is gone or a zombie, as /proc sees it.
bool IsDeadOrGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::string::size_type paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() &&
         (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}

// When the library ends the process itself, the children it started, on
// every executor, end first: each path to exit() kills their process groups
// (a child left running would live on with init as its parent). The test
// process adopts its orphans (a subreaper) and reaps the grandchild to see
// how it ended; where it cannot (qemu-user has no subreapers), it watches
// the grandchild die in /proc.
TEST(AsyncProcessExit, ChildrenEndBeforeTheLibraryEndsTheProcess) {
  const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  const struct {
    const char* name;
    void (*end)(kq::osal::kq_executor& other);
  } cases[] = {
      {"signal",
       [](kq::osal::kq_executor& other) {
         // The base OnSignal(): "Quit Process" and exit(<signal>).
         KQ_CHILD_CHECK(
             kq_test::RunOn(other, [&other] { other.HookSignal(SIGUSR1); }));
         kill(getpid(), SIGUSR1);
       }},
      {"deadlock",
       [](kq::osal::kq_executor&) {
         kq::osal::watchdog::SetCheckPeriodForTesting(50);
         kq::osal::kq_executor::SetDeadLockDebugMode(
             true, kq::osal::DEADLOCK_ABORT_MODE_DEFAULT, 5);
         // Built while the watchdog is on, stuck: the base OnDeadLocked()
         // exits. Held by this frame, which exit() never unwinds.
         auto stuck = std::make_shared<kq_test::TestExecutor>("stuck");
         stuck->Run();
         kq_test::Notification never;
         stuck->Post([&never] { never.WaitFor(std::chrono::seconds(30)); });
         kq_test::AwaitTheEnd(std::chrono::seconds(20), "the deadlock's exit");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    const kq_test::ChildResult result = kq_test::RunInChild(
        [&] {
          close(pids[0]);
          auto owner = std::make_shared<kq_test::TestExecutor>("owner");
          owner->Run();
          t_kq_process_options sleeper;
          sleeper.argv = {"sleep", "30"};
          const auto process =
              kq_async_process::Start(*owner, sleeper, nullptr);
          KQ_CHILD_CHECK(process != nullptr);
          KQ_CHILD_CHECK(
              kq_test::WaitUntil([&] { return process->GetPid() != 0; },
                                 std::chrono::seconds(10)));
          const pid_t grandchild = process->GetPid();
          KQ_CHILD_CHECK(write(pids[1], &grandchild, sizeof grandchild) ==
                         static_cast<ssize_t>(sizeof grandchild));
          auto other = std::make_shared<kq_test::TestExecutor>("other");
          other->Run();
          c.end(*other);
          kq_test::AwaitTheEnd(std::chrono::seconds(20), "the library's exit");
        },
        std::chrono::seconds(40));
    close(pids[1]);
    pid_t grandchild = 0;
    const bool got =
        read(pids[0], &grandchild, sizeof grandchild) == sizeof grandchild;
    close(pids[0]);
    ASSERT_TRUE(got) << result.output;
    // Ended by the library's exit(), not by the end of the body (0) nor by
    // a failed check, which says so (its status, 101, is also what the
    // deadlock's exit gives a thread id of 101 modulo 256).
    EXPECT_TRUE(result.exited && result.exit_status != 0) << result.output;
    EXPECT_EQ(result.output.find("child check failed"), std::string::npos)
        << result.output;
    // Reaped here, as its new parent, unless its own parent reaped it
    // before ending (its loop may still have seen it die): bounded, and
    // killed if it still runs.
    int status = 0;
    bool reaped_here = false;
    const bool ended = kq_test::WaitUntil(
        [&] {
          if (!subreaper) return IsDeadOrGone(grandchild);
          const pid_t reaped = waitpid(grandchild, &status, WNOHANG);
          reaped_here = reaped == grandchild;
          return reaped_here || (reaped < 0 && errno == ECHILD &&
                                 kill(grandchild, 0) != 0 && errno == ESRCH);
        },
        std::chrono::seconds(10));
    if (!ended) {
      kill(grandchild, SIGKILL);
      if (subreaper) waitpid(grandchild, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child outlived the process that started it";
    if (reaped_here) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "status " << status;
    }
  }
}

}  // namespace
