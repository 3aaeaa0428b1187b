// SPDX-License-Identifier: MIT
// Churn of processes, watches and pool tasks: thousands started and
// stopped, executors quitting in between with work still running, and
// afterwards the process has the threads, descriptors and children it had
// before.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "executor/executor_internal.h"
#include "io/process_testing.h"
#include "kq_osal/async_process.h"
#include "kq_osal/delayed_post.h"
#include "kq_osal/watch.h"
#include "kq_osal/worker_pool.h"
#include "support/child_expect.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

namespace {

using kq::osal::kq_async_process;
using kq::osal::t_kq_process_options;
using kq::osal::t_kq_process_result;

// The timeout multiplier of the build. ASan, TSan and qemu-arm (3 to 5) run
// the whole churn, 2,000 processes and watches, in a few seconds; valgrind
// (10), which runs this process some fifty times slower, a quarter of it.
constexpr int kSlowdown = KQ_OSAL_TEST_SLOWDOWN;

int CountEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

bool HasNoChildren() {
  int status;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(IoChurn, EndsWithTheThreadsDescriptorsAndChildrenOfTheStart) {
  kq_test::SetLogEcho(false);  // refusals and kills are expected by the hundred
  char folder[] = "/tmp/kq_churn_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/watched";
  // The first executor makes the log sink's and Asio's lasting state;
  // measure after it.
  {
    auto warm = std::make_shared<kq_test::TestExecutor>("warm");
    warm->Run();
    int tid = 0;
    ASSERT_TRUE(kq_test::RunOn(
        *warm, [&] { tid = static_cast<int>(syscall(SYS_gettid)); }));
    warm->Quit();
    ASSERT_TRUE(warm->exited.WaitFor());
    warm->Join();
    // A joined thread may still be listed for a moment (the join returns
    // once the kernel has cleared the thread's id, a little before it
    // removes the thread; longer under qemu-user): count once it is gone.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    ASSERT_TRUE(
        kq_test::WaitUntil([&] { return access(task.c_str(), F_OK) != 0; },
                           std::chrono::seconds(10)));
  }
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");
  ASSERT_TRUE(HasNoChildren());

  const int rounds = 20;
  const int per_round = kSlowdown >= 10 ? 25 : 100;
  int completed = 0;
  int pooled_total = 0;
  for (int round = 0; round < rounds; ++round) {
    kq::osal::process_testing::SetPidfdAllowed(round % 2 == 0);
    auto executor = std::make_shared<kq_test::TestExecutor>("churn");
    executor->Run();
    std::atomic<int> done{0};
    std::vector<std::shared_ptr<kq_async_process>> running;
    std::vector<std::unique_ptr<kq::osal::kq_fd_watch>> watches;
    std::vector<int> events;
    // A pool per round, its queue short enough that some tasks are refused.
    kq::osal::kq_worker_pool_options pool_options;
    pool_options.threads = 2;
    pool_options.queue_limit = 16;
    auto pool = kq::osal::kq_worker_pool::Create("churn", pool_options);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> pooled{0};
    for (int i = 0; i < per_round; ++i) {
      t_kq_process_options options;
      switch (i % 4) {
        case 0:
          options.argv = {"/bin/true"};
          break;
        case 1:
          options.argv = {"/bin/sh", "-c", "echo out; echo err >&2; cat"};
          options.input = "in";
          break;
        case 2:
          options.argv = {"sleep", "30"};  // ended by the executor's end
          options.timeout = std::chrono::milliseconds(i % 8 == 2 ? 5 : 0);
          options.kill_grace = std::chrono::milliseconds(5);
          break;
        default:
          options.argv = {"kq-no-such-program"};
          break;
      }
      running.push_back(kq_async_process::Start(
          *executor, options, [&](const t_kq_process_result&) { ++done; }));
      const int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
      ASSERT_GE(fd, 0);
      events.push_back(fd);
      watches.emplace_back(new kq::osal::kq_fd_watch);
      watches.back()->Start(*executor, fd, kq::osal::FD_WATCH_READABLE,
                            [fd](unsigned) {
                              uint64_t value;
                              static_cast<void>(read(fd, &value, sizeof value));
                            });
      if (i % 3 == 0) watches.back()->Stop();  // some stop, some outlive
      pool->Submit(
          [i] {
            if (i % 5 == 0) usleep(1000);  // some wait in the queue
            return i;
          },
          executor, [&pooled](kq::osal::kq_work_result<int>&) { ++pooled; });
      if (i % 10 == 0) {
        kq::osal::kq_file_watch watch;
        watch.Start(*executor, file, std::chrono::milliseconds(i % 20),
                    [](unsigned) {});
        if (i % 20 == 0) {
          const int f =
              open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          if (f >= 0) close(f);
        }
      }  // stopped from this thread while events may be queued
    }
    // Let some finish, then quit with the rest still running.
    kq_test::WaitUntil([&] { return done.load() >= per_round / 4; },
                       std::chrono::seconds(10));
    if (round % 3 == 0) running[1]->Terminate();
    // The pool drains before the executor quits, or drops after it with
    // continuations still coming.
    if (round % 2 == 0) pool->Stop(kq::osal::WORKER_POOL_STOP_DRAIN);
    executor->Quit();
    ASSERT_TRUE(executor->exited.WaitFor(std::chrono::seconds(30)));
    executor->Join();
    pool->Stop(kq::osal::WORKER_POOL_STOP_DROP);
    ASSERT_TRUE(pool->Join(std::chrono::seconds(30)));
    pool.reset();
    completed += done.load();
    pooled_total += pooled.load();
    EXPECT_TRUE(HasNoChildren()) << "round " << round;
    watches.clear();  // after the executor's end
    for (int fd : events) {
      EXPECT_GE(fcntl(fd, F_GETFD), 0) << "a watch closed its descriptor";
      close(fd);
    }
  }
  kq::osal::process_testing::SetPidfdAllowed(true);
  unlink(file.c_str());
  rmdir(folder);
  EXPECT_GT(completed, 0);
  EXPECT_GT(pooled_total, 0);
  EXPECT_TRUE(kq_test::WaitUntil(
      [&] { return CountEntries("/proc/self/task") == threads; },
      std::chrono::seconds(10)))
      << "threads at the start " << threads << ", now "
      << CountEntries("/proc/self/task");
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_TRUE(HasNoChildren());
}

// What lives on a loop leaves the executor's list once it holds nothing
// there any more, also after a deadline of its own has fired or been
// cancelled: a long-running executor keeps nothing of the delayed posts,
// processes and watches that have come and gone.
TEST(IoChurn, FinishedHandlesLeaveTheExecutorsList) {
  kq_test::SetLogEcho(false);
  char folder[] = "/tmp/kq_handles_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/watched";
  auto executor = std::make_shared<kq_test::TestExecutor>("handles");
  executor->Run();
  const auto listed = [&] {
    std::size_t count = 0;
    EXPECT_TRUE(kq_test::RunOn(*executor, [&] {
      count = kq::osal::kq_executor_access::HandleCount(*executor);
    }));
    return count;
  };
  const int rounds = kSlowdown >= 10 ? 5 : 20;
  std::atomic<int> ran{0}, exited{0}, changes{0};
  for (int i = 0; i < rounds; ++i) {
    // A delayed post that runs, and one cancelled before its time.
    kq::osal::kq_delayed_post::Post(*executor, std::chrono::milliseconds(1),
                                    [&ran] { ++ran; });
    kq::osal::kq_delayed_post::Post(*executor, std::chrono::seconds(30),
                                    [&ran] { ++ran; })
        .Cancel();
    // A process that ends in time, one that its timeout ends.
    t_kq_process_options quick;
    quick.argv = {"/bin/true"};
    quick.timeout = std::chrono::seconds(30);
    kq_async_process::Start(*executor, quick,
                            [&](const t_kq_process_result&) { ++exited; });
    t_kq_process_options slow;
    slow.argv = {"sleep", "30"};
    slow.timeout = std::chrono::milliseconds(5);
    slow.kill_grace = std::chrono::milliseconds(5);
    kq_async_process::Start(*executor, slow,
                            [&](const t_kq_process_result&) { ++exited; });
    // A file watch whose settle period begins, then stops.
    kq::osal::kq_file_watch watch;
    ASSERT_EQ(watch.Start(*executor, file, std::chrono::milliseconds(2),
                          [&changes](unsigned) { ++changes; }),
              0);
    ASSERT_TRUE(kq_test::RunOn(*executor, [] {}));
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(kq_test::WaitUntil([&] { return changes.load() > i; },
                                   std::chrono::seconds(10 * kSlowdown)));
    watch.Stop();
    unlink(file.c_str());
  }
  ASSERT_TRUE(kq_test::WaitUntil(
      [&] { return ran.load() == rounds && exited.load() == 2 * rounds; },
      std::chrono::seconds(30 * kSlowdown)));
  EXPECT_TRUE(kq_test::WaitUntil([&] { return listed() == 0; },
                                 std::chrono::seconds(10 * kSlowdown)))
      << listed() << " handles still listed";
  executor->Quit();
  ASSERT_TRUE(executor->exited.WaitFor(std::chrono::seconds(30)));
  executor->Join();
  rmdir(folder);
}

}  // namespace
