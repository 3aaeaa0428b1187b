// SPDX-License-Identifier: MIT
// kq_worker_pool: tasks on named workers, futures and continuations, the
// bounded queue, stopping, and the deadlock watchdog's view of the workers
// (in child processes: the daemon is process-wide). The churn case also
// starts and cancels delayed posts, and counts threads and descriptors.
#include "kq_osal/worker_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/delayed_post.h"
#include "kq_osal/watchdog.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_executor.h"
#include "support/watchdog_child.h"

using kq::osal::kq_work_result;
using kq::osal::kq_worker_pool;
using kq::osal::kq_worker_pool_options;
using kq_test::Counter;
using kq_test::Notification;
using kq_test::TestExecutor;
using namespace std::chrono_literals;

namespace {

// Fields not set here keep the defaults of kq_worker_pool_options. A case that needs a time limit,
// a hook or a scheduling setting changes the returned copy before it calls Create().
kq_worker_pool_options Options(int threads, std::size_t queue_limit = 256) {
  kq_worker_pool_options options;
  options.threads = threads;
  options.queue_limit = queue_limit;
  return options;
}

std::string ThreadName() {
  // Linux thread names hold at most 15 characters plus the terminator, hence 16 bytes. The buffer
  // starts zeroed, so a failed call yields an empty name instead of garbage.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Keeps every worker of a pool inside one task until Release().
class Blocker {
 public:
  // Returns once that many tasks have started, so afterwards none of them is left in the queue and
  // a case can count queue places exactly. Pass the pool's thread count: with fewer, a free worker
  // would take the tasks meant to stay queued. The tasks use members through this, so the object
  // must stay where it is while they run.
  Blocker(kq_worker_pool& pool, int workers) {
    for (int i = 0; i < workers; ++i) {
      futures_.push_back(pool.Submit([this] {
        started_.Add();
        // The bound lets the worker go on by itself if a case ends without a release, so a failure
        // does not become a hang.
        release_.WaitFor(20s);
      }));
    }
    EXPECT_TRUE(started_.WaitFor(workers));
  }
  // The cases declare the blocker after its pool, so it is destroyed first. The pool's destructor
  // waits for the running task and would otherwise sit out the 20 s bound.
  ~Blocker() { Release(); }
  void Release() { release_.Notify(); }

 private:
  Counter started_;
  Notification release_;
  std::vector<std::future<void>> futures_;
};

// Reads the error through a shared_future, which keeps its share of the
// result until the error has been read. std::future::get() drops its share
// before the error reaches the catch; the worker may then drop the last
// share and free the error object after this thread's read, ordered with
// it only by the reference count inside libstdc++'s exception_ptr, which
// ThreadSanitizer does not see (it reports a race on the object).
bool IsBrokenPromise(std::future<int>& future) {
  if (future.wait_for(0s) != std::future_status::ready) return false;
  const std::shared_future<int> result = future.share();
  try {
    result.get();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise;
  }
  return false;
}

}  // namespace

// Outside the anonymous namespace, like the test classes that TEST_F
// derives from it: GCC refuses a class whose base has internal linkage
// (-Wsubobject-linkage) once the file is included into another, as a unity
// build does.
class WorkerPool : public ::testing::Test {
 protected:
  // Several cases compare exact numbers of log lines, so lines left by an earlier case must go
  // first.
  void SetUp() override { kq_test::ClearLogs(); }
  // GoogleTest calls this after the body has returned, also when an ASSERT ended it early, so the
  // loop thread is stopped in either case. The wait for exited comes before Join() and turns a
  // loop that does not end into a test failure.
  void TearDown() override {
    if (executor_) {
      executor_->Quit();
      EXPECT_TRUE(executor_->exited.WaitFor());
      executor_->Join();
    }
  }
  // An executor for continuations, running.
  std::shared_ptr<TestExecutor> Executor() {
    // Call this once per case: a second call replaces the pointer, and TearDown() would stop the
    // last executor alone.
    executor_ = std::make_shared<TestExecutor>("target");
    executor_->Run();
    return executor_;
  }

  std::shared_ptr<TestExecutor> executor_;
};

// Each case starts from the valid Options(2) with one thing spoiled, either the name or a setting.
// Create() must return null and log one line.
TEST_F(WorkerPool, BadOptionsAreRefusedWithOneLine) {
  struct Case {
    const char* what;
    const char* name;
    void (*change)(kq_worker_pool_options&);
  };
  const Case cases[] = {
      {"null name", nullptr, [](kq_worker_pool_options&) {}},
      {"empty name", "", [](kq_worker_pool_options&) {}},
      {"no threads", "p", [](kq_worker_pool_options& o) { o.threads = 0; }},
      {"negative threads", "p",
       [](kq_worker_pool_options& o) { o.threads = -3; }},
      {"no queue", "p", [](kq_worker_pool_options& o) { o.queue_limit = 0; }},
      {"stack below the minimum", "p",
       [](kq_worker_pool_options& o) { o.stack_size = 1024; }},
      {"unknown policy", "p",
       [](kq_worker_pool_options& o) {
         o.explicit_scheduling = true;
         o.policy = 77;
       }},
      {"priority out of range", "p",
       [](kq_worker_pool_options& o) {
         o.explicit_scheduling = true;
         o.policy = SCHED_FIFO;
         // On Linux, SCHED_FIFO priorities run from 1 to 99, so 1000 is out of range while the
         // policy itself is valid.
         o.priority = 1000;
       }},
      {"negative cpu", "p",
       [](kq_worker_pool_options& o) {
         // The bad entry follows a valid one, so a check that looked at the first CPU alone would
         // miss it.
         o.cpus = {0, -1};
       }},
      {"cpu beyond the set", "p",
       [](kq_worker_pool_options& o) { o.cpus = {CPU_SETSIZE}; }},
      {"negative stuck limit", "p",
       [](kq_worker_pool_options& o) { o.stuck_limit = -1ms; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kq_test::ClearLogs();
    kq_worker_pool_options options = Options(2);
    c.change(options);
    EXPECT_EQ(kq_worker_pool::Create(c.name, options), nullptr);
    EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, "Invalid param"), 1u);
    // The total is compared as well, so a second line at another level or with another text would
    // fail the case.
    EXPECT_EQ(kq_test::Logs().size(), 1u);
  }
}

TEST_F(WorkerPool, FuturesCarryValuesAndExceptionsFromNamedWorkers) {
  auto pool = kq_worker_pool::Create("crunch", Options(3));
  ASSERT_NE(pool, nullptr);
  std::future<int> value = pool->Submit([] { return 6 * 7; });
  std::future<std::string> name = pool->Submit([] { return ThreadName(); });
  std::future<void> nothing = pool->Submit([] {});
  // The lambda needs its return type spelled out: without it the type would be void, and the
  // result would not convert to future<int>.
  std::future<int> thrown =
      pool->Submit([]() -> int { throw std::runtime_error("bad block"); });
  // A bounded wait comes before each get(), so a task that never runs fails the case instead of
  // hanging it.
  ASSERT_EQ(value.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(value.get(), 42);
  ASSERT_EQ(name.wait_for(10s), std::future_status::ready);
  const std::string worker = name.get();
  // Any of the three workers may take the task, so each of their names is accepted.
  EXPECT_TRUE(worker == "crunch-0" || worker == "crunch-1" ||
              worker == "crunch-2")
      << worker;
  ASSERT_EQ(nothing.wait_for(10s), std::future_status::ready);
  nothing.get();
  ASSERT_EQ(thrown.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(thrown.get(), std::runtime_error);
  // The exception went to its future, not to the log.
  EXPECT_TRUE(kq_test::Logs().empty());
}

// The pool's name is shortened, not the worker's number, so names stay distinct. With 15
// characters to use, "-0" leaves 13 for the name and gives "compression-p-0", while "-11" leaves
// 12 and gives "compression--11".
TEST_F(WorkerPool, LongNamesAreCutToFitTheSystemLimit) {
  auto pool = kq_worker_pool::Create("compression-pool", Options(12));
  ASSERT_NE(pool, nullptr);
  std::set<std::string> names;
  Counter started;
  Notification release;
  std::vector<std::future<std::string>> futures;
  // Every worker inside a task at once, so each name shows up.
  for (int i = 0; i < 12; ++i) {
    futures.push_back(pool->Submit([&] {
      started.Add();
      release.WaitFor(20s);
      return ThreadName();
    }));
  }
  ASSERT_TRUE(started.WaitFor(12));
  release.Notify();
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    names.insert(f.get());
  }
  // Twelve tasks held at once need twelve workers, so twelve different names mean that no two
  // workers share one.
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(names.count("compression-p-0"), 1u);
  EXPECT_EQ(names.count("compression--11"), 1u);
}

// A single worker takes the tasks in the order of submission, and their continuations reach one
// executor, so the order in seen is fixed. Every fifth task throws: i = 3 records "3", i = 4
// records "odd 4", i = 5 records "5".
TEST_F(WorkerPool, ContinuationsRunOnTheExecutorInOrderWithValueOrError) {
  auto target = Executor();
  auto pool = kq_worker_pool::Create("one", Options(1));
  ASSERT_NE(pool, nullptr);
  std::vector<std::string> seen;  // executor's thread only
  std::atomic<bool> on_target{true};
  Counter done;
  for (int i = 0; i < 50; ++i) {
    const bool ok = pool->Submit(
        [i]() -> int {
          if (i % 5 == 4) throw std::runtime_error("odd " + std::to_string(i));
          return i;
        },
        target,
        [&, i](kq_work_result<int>& result) {
          // Once false, the flag stays false, so one continuation on a wrong thread is enough to
          // fail the check after the loop.
          on_target = on_target && target->IsThisThread();
          if (result.HasValue()) {
            seen.push_back(std::to_string(result.Value()));
          } else {
            try {
              std::rethrow_exception(result.Error());
            } catch (const std::runtime_error& e) {
              seen.push_back(e.what());
            }
            // Reading the value of a failed result throws the task's own exception again.
            EXPECT_THROW(result.Value(), std::runtime_error) << i;
          }
          // Counted last, so when the wait below sees 50 every continuation has already added its
          // entry.
          done.Add();
        });
    ASSERT_TRUE(ok);
  }
  ASSERT_TRUE(done.WaitFor(50));
  EXPECT_TRUE(on_target);
  // seen has no lock. Reading it in a job on the executor's thread keeps every access on that one
  // thread.
  ASSERT_TRUE(kq_test::RunOn(*target, [&] {
    // A failed ASSERT leaves this lambda, so the loop below does not index a vector that is too
    // short.
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(seen[i],
                i % 5 == 4 ? "odd " + std::to_string(i) : std::to_string(i));
    }
  }));
  // A void task's continuation gets an empty result.
  Notification void_done;
  std::atomic<bool> had_value{false};
  ASSERT_TRUE(pool->Submit([] {}, target,
                           [&](kq_work_result<void>& r) {
                             // HasValue() tells success from failure, so it is true for a void
                             // task that returned normally although there is nothing to read.
                             had_value = r.HasValue();
                             void_done.Notify();
                           }));
  ASSERT_TRUE(void_done.WaitFor());
  EXPECT_TRUE(had_value);
}

TEST_F(WorkerPool, WorkersRunTasksAtTheSameTime) {
  auto pool = kq_worker_pool::Create("wide", Options(4));
  ASSERT_NE(pool, nullptr);
  // Four tasks that each wait for all four to have started: they only end
  // if the workers run them side by side.
  Counter arrived;
  std::vector<std::future<bool>> futures;
  for (int i = 0; i < 4; ++i) {
    futures.push_back(pool->Submit([&] {
      arrived.Add();
      // This inner wait is shorter than the 20 s below. If the workers ran the tasks one after
      // another, the first would give up after 10 s and return false, and the case would fail on a
      // value, not on a timeout.
      return arrived.WaitFor(4, 10s);
    }));
  }
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

// Covers both forms of Submit() on a full queue: the one with a future hands back a future that is
// already broken, and the one with a continuation returns false and never runs it.
TEST_F(WorkerPool, FullQueueRefusesAtOnceWithOneLine) {
  auto target = Executor();
  auto pool = kq_worker_pool::Create("tight", Options(1, 2));
  ASSERT_NE(pool, nullptr);
  Blocker blocker(*pool, 1);
  std::future<int> first = pool->Submit([] { return 1; });
  std::future<int> second = pool->Submit([] { return 2; });
  // The blocker's task is running and no longer takes up a place, so these two tasks alone fill
  // the limit of 2.
  EXPECT_EQ(pool->GetQueuedCount(), 2u);
  kq_test::ClearLogs();
  std::future<int> refused = pool->Submit([] { return 3; });
  EXPECT_TRUE(IsBrokenPromise(refused));
  bool continued = false;
  EXPECT_FALSE(pool->Submit([] { return 4; }, target,
                            [&](kq_work_result<int>&) { continued = true; }));
  // One line for each of the two refused calls.
  EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR,
                               "Submit refused: the queue of tight is full (2 "
                               "tasks)"),
            2u);
  // Nothing else at level 300 (the executor's start line may come).
  std::size_t errors = 0;
  for (const kq_test::LogRecord& r : kq_test::Logs()) {
    errors += r.level == KQ_LOG_LEVEL_ERROR ? 1 : 0;
  }
  EXPECT_EQ(errors, 2u);
  blocker.Release();
  // The only worker runs first before second, so once second is ready the get() on first returns
  // without waiting.
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
  // Works as a barrier: a continuation posted by mistake would be ahead of this job in the loop
  // and would have set the flag before it is read.
  ASSERT_TRUE(kq_test::RunOn(*target, [] {}));
  EXPECT_FALSE(continued);
}

TEST_F(WorkerPool, DrainingStopRunsWhatIsQueuedThenRefuses) {
  auto pool = kq_worker_pool::Create("drain", Options(1));
  ASSERT_NE(pool, nullptr);
  auto blocker = std::make_unique<Blocker>(*pool, 1);
  std::vector<std::future<int>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(pool->Submit([i] { return i; }));
  EXPECT_EQ(pool->Stop(kq::osal::WORKER_POOL_STOP_DRAIN), 0);
  EXPECT_TRUE(pool->IsStopped());
  kq_test::ClearLogs();
  std::future<int> late = pool->Submit([] { return 9; });
  EXPECT_TRUE(IsBrokenPromise(late));
  EXPECT_TRUE(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "Submit",
                              "Submit refused: drain has stopped"));
  blocker->Release();
  EXPECT_TRUE(pool->Join(10s));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(queued[i].get(), i);
}

TEST_F(WorkerPool, DroppingStopBreaksFuturesAndTellsContinuations) {
  auto target = Executor();
  auto pool = kq_worker_pool::Create("drop", Options(1));
  ASSERT_NE(pool, nullptr);
  Blocker blocker(*pool, 1);
  std::vector<std::future<int>> futures;
  for (int i = 0; i < 3; ++i) futures.push_back(pool->Submit([] { return 1; }));
  Counter told;
  std::atomic<int> broken{0};
  for (int i = 0; i < 2; ++i) {
    // A dropped task still calls its continuation on the target, with a result whose Value()
    // throws the broken_promise error.
    ASSERT_TRUE(pool->Submit([] { return 1; }, target,
                             [&](kq_work_result<int>& r) {
                               try {
                                 r.Value();
                               } catch (const std::future_error& e) {
                                 if (e.code() ==
                                     std::future_errc::broken_promise)
                                   ++broken;
                               }
                               // Counted after broken is raised, so the check that follows the
                               // wait sees both increments.
                               told.Add();
                             }));
  }
  // Three tasks with futures and two with continuations were queued, which makes 5. The blocker's
  // task is already running, so it is neither dropped nor counted.
  EXPECT_EQ(pool->Stop(kq::osal::WORKER_POOL_STOP_DROP), 5);
  for (auto& f : futures) EXPECT_TRUE(IsBrokenPromise(f));
  ASSERT_TRUE(told.WaitFor(2));
  EXPECT_EQ(broken.load(), 2);
  // The running task finishes; then the worker ends.
  EXPECT_FALSE(pool->Join(50ms));
  // A Join() that ran out of time changes nothing: the same call succeeds once the task has been
  // let go.
  blocker.Release();
  EXPECT_TRUE(pool->Join(10s));
  // Stopping again is allowed, and 0 says that nothing was left to drop.
  EXPECT_EQ(pool->Stop(kq::osal::WORKER_POOL_STOP_DROP), 0);
}

// A draining stop can still be turned into a dropping one. The blocker keeps the only worker busy,
// so the task is certain to be in the queue when the second Stop() counts it.
TEST_F(WorkerPool, DrainThenDropDropsWhatIsLeft) {
  auto pool = kq_worker_pool::Create("both", Options(1));
  ASSERT_NE(pool, nullptr);
  Blocker blocker(*pool, 1);
  std::future<int> left = pool->Submit([] { return 1; });
  EXPECT_EQ(pool->Stop(kq::osal::WORKER_POOL_STOP_DRAIN), 0);
  EXPECT_EQ(pool->Stop(kq::osal::WORKER_POOL_STOP_DROP), 1);
  EXPECT_TRUE(IsBrokenPromise(left));
}

TEST_F(WorkerPool, StopAndJoinMisuseIsRefusedWithOneLine) {
  auto pool = kq_worker_pool::Create("misuse", Options(1));
  ASSERT_NE(pool, nullptr);
  EXPECT_FALSE(pool->Join(10ms));
  EXPECT_TRUE(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "Join",
                              "Join refused: misuse has not been stopped"));
  kq_test::ClearLogs();
  // An unknown mode gives -1 and leaves the pool running, which the submission below relies on.
  EXPECT_EQ(pool->Stop(7), -1);
  EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, "Invalid param"), 1u);
  EXPECT_FALSE(pool->IsStopped());
  kq_worker_pool* raw = pool.get();
  // Join() on a worker would wait for the very thread that calls it, so it is refused. False alone
  // could also mean that the 1 s ran out; the log line checked below tells the two apart.
  std::future<bool> on_worker = pool->Submit([raw] {
    raw->Stop(kq::osal::WORKER_POOL_STOP_DRAIN);  // a task may stop its pool
    return raw->Join(1s);
  });
  ASSERT_EQ(on_worker.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(on_worker.get());
  EXPECT_TRUE(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "Join",
                              "Join refused: called on a worker of misuse"));
  // The refused call does no harm to a later Join() from outside, which sees the stop requested by
  // the task.
  EXPECT_TRUE(pool->Join(10s));
}

TEST_F(WorkerPool, ContinuationTargetsThatCannotTakeItAreRefusedOrReported) {
  auto pool = kq_worker_pool::Create("targets", Options(1));
  ASSERT_NE(pool, nullptr);
  auto noop = [](kq_work_result<int>&) {};
  EXPECT_FALSE(pool->Submit([] { return 1; }, nullptr, noop));
  EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, "Invalid param"), 1u);

  auto stopped = std::make_shared<TestExecutor>("ended");
  stopped->Run();
  stopped->Quit();
  ASSERT_TRUE(stopped->exited.WaitFor());
  stopped->Join();
  kq_test::ClearLogs();
  EXPECT_FALSE(pool->Submit([] { return 1; }, stopped, noop));
  EXPECT_TRUE(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "Submit",
                              "Submit refused: ended has stopped"));
  EXPECT_EQ(pool->GetQueuedCount(), 0u);

  // The executor goes while its task runs: the continuation is dropped
  // with one line, and the pool keeps no reference to the executor.
  auto fleeting = std::make_shared<TestExecutor>("fleeting");
  fleeting->Run();
  Notification running;
  Notification release;
  auto gone = std::make_shared<Notification>();
  ASSERT_TRUE(pool->Submit(
      [&] {
        running.Notify();
        release.WaitFor(10s);
        return 1;
      },
      fleeting, [gone](kq_work_result<int>&) { gone->Notify(); }));
  ASSERT_TRUE(running.WaitFor());
  fleeting->Quit();
  ASSERT_TRUE(fleeting->exited.WaitFor());
  fleeting->Join();
  std::weak_ptr<TestExecutor> watch = fleeting;
  fleeting.reset();
  EXPECT_TRUE(watch.expired());
  kq_test::ClearLogs();
  release.Notify();
  EXPECT_TRUE(
      kq_test::WaitForLogText("continuation dropped: its executor is gone"));
  EXPECT_FALSE(gone->HasBeenNotified());
}

TEST_F(WorkerPool, TaskMayDestroyItsOwnPool) {
  // The task holds the only owner of its pool.
  auto owner = std::make_shared<std::unique_ptr<kq_worker_pool>>(
      kq_worker_pool::Create("self", Options(2)));
  ASSERT_NE(*owner, nullptr);
  Notification destroyed;
  kq_worker_pool& pool = **owner;
  // The returned future is thrown away, since the notification tells the outcome.
  pool.Submit([owner, &destroyed] {
    // The pool's destructor runs here on one of its own workers, with this task still on the
    // stack. It has to return without waiting for this worker, or the notification below would
    // never come.
    owner->reset();
    destroyed.Notify();
  });
  owner.reset();
  EXPECT_TRUE(destroyed.WaitFor());
}

TEST_F(WorkerPool, DestructorDropsQueuedTasksAndWaitsForRunningOnes) {
  auto pool = kq_worker_pool::Create("bye", Options(1));
  ASSERT_NE(pool, nullptr);
  std::atomic<bool> finished{false};
  Notification started;
  pool->Submit([&] {
    started.Notify();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // The task must be running before the pool goes, because a task still in the queue would be
  // dropped and finished would stay false.
  ASSERT_TRUE(started.WaitFor());
  std::future<int> queued = pool->Submit([] { return 1; });
  // The task sleeps 50 ms before it sets finished, so the flag is true afterwards only if the
  // destructor waited for it. The queued task never ran.
  pool.reset();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(IsBrokenPromise(queued));
}

// pthread_exit() inside a task ends that worker only: nothing aborts, the
// future breaks, the continuation never runs, the other workers go on and
// Join() sees every worker ended.
TEST_F(WorkerPool, TaskThatEndsItsThreadEndsOnlyItsWorker) {
  auto target = Executor();
  auto pool = kq_worker_pool::Create("exits", Options(3));
  ASSERT_NE(pool, nullptr);
  // One line per ended worker, naming it.
  const auto ended_lines = [] {
    std::set<std::string> names;
    for (const kq_test::LogRecord& r : kq_test::Logs()) {
      const std::string tail =
          " ended inside a task (pthread_exit or cancellation)";
      if (r.level == KQ_LOG_LEVEL_ERROR &&
          r.text.rfind("worker exits-", 0) == 0 &&
          r.text.size() > tail.size() &&
          r.text.compare(r.text.size() - tail.size(), tail.size(), tail) == 0) {
        names.insert(r.text);
      }
    }
    return names.size();
  };
  std::future<int> ended = pool->Submit([]() -> int { pthread_exit(nullptr); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  // The worker logs its end once the unwind has destroyed the task and its
  // promise. Read the broken promise only then: the future's error is freed
  // by whichever side lets go of the shared state last, and when that is the
  // worker, ThreadSanitizer does not see the exception's reference count
  // (inside the uninstrumented libstdc++) order this thread's read before
  // that free.
  ASSERT_TRUE(kq_test::WaitUntil([&] { return ended_lines() == 1u; }, 10s));
  EXPECT_TRUE(IsBrokenPromise(ended));
  auto continued = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pool->Submit(
      []() -> int { pthread_exit(nullptr); }, target,
      [continued](kq_work_result<int>&) { continued->store(true); }));
  ASSERT_TRUE(kq_test::WaitUntil([&] { return ended_lines() == 2u; }, 10s));
  std::future<int> value = pool->Submit([] { return 7; });
  ASSERT_EQ(value.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(value.get(), 7);
  EXPECT_TRUE(kq_test::RunOn(*target, [] {}));
  EXPECT_FALSE(continued->load());
  pool->Stop(kq::osal::WORKER_POOL_STOP_DRAIN);
  EXPECT_TRUE(pool->Join(10s));
}

// When the last worker has ended inside a task, nothing would ever run a
// task again: what was queued is dropped (its future breaks, its
// continuation is told), one line says so, and Submit() refuses from then
// on instead of queueing for ever.
TEST_F(WorkerPool, PoolWhoseEveryWorkerEndedRefusesWithOneLine) {
  auto target = Executor();
  auto pool = kq_worker_pool::Create("orphan", Options(1));
  ASSERT_NE(pool, nullptr);
  Notification release;
  std::future<int> ending = pool->Submit([&release]() -> int {
    release.WaitFor(20s);
    pthread_exit(nullptr);
  });
  std::future<int> queued = pool->Submit([] { return 1; });
  std::promise<bool> told;
  std::future<bool> continuation = told.get_future();
  ASSERT_TRUE(pool->Submit([] { return 2; }, target,
                           [&told](kq_work_result<int>& result) {
                             told.set_value(!result.HasValue());
                           }));
  release.Notify();
  ASSERT_TRUE(kq_test::WaitForLogText("every worker of orphan has ended"));
  ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(IsBrokenPromise(ending));
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(IsBrokenPromise(queued));
  ASSERT_EQ(continuation.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(continuation.get()) << "the continuation gets the error";

  kq_test::ClearLogs();
  std::future<int> refused = pool->Submit([] { return 3; });
  EXPECT_TRUE(IsBrokenPromise(refused));
  EXPECT_FALSE(
      pool->Submit([] { return 4; }, target, [](kq_work_result<int>&) {}));
  EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR,
                               "Submit refused: every worker of orphan has "
                               "ended"),
            2u);
  EXPECT_EQ(pool->GetQueuedCount(), 0u);
  pool->Stop(kq::osal::WORKER_POOL_STOP_DRAIN);
  EXPECT_TRUE(pool->Join(10s));
}

// The test that Post() makes decides for the continuation too: right after
// Quit() on the same thread the target takes no job, so Submit() refuses
// at once and the task never runs.
TEST_F(WorkerPool, SubmitRightAfterTheTargetsQuitIsRefused) {
  auto target = Executor();
  auto pool = kq_worker_pool::Create("afterquit", Options(1));
  ASSERT_NE(pool, nullptr);
  std::atomic<bool> ran{false};
  target->Quit();
  kq_test::ClearLogs();
  EXPECT_FALSE(pool->Submit(
      [&ran] {
        ran = true;
        return 1;
      },
      target, [](kq_work_result<int>&) {}));
  EXPECT_TRUE(kq_test::HasLog(
      KQ_LOG_LEVEL_ERROR, "Submit",
      "Submit refused: " + std::string(target->GetName()) + " has stopped"));
  pool->Stop(kq::osal::WORKER_POOL_STOP_DRAIN);
  EXPECT_TRUE(pool->Join(10s));
  EXPECT_FALSE(ran.load());
}

// --- the deadlock watchdog ---------------------------------------------

namespace {

// Time between two checks of the watchdog in the child processes below. Time limits and waits in
// these cases are chosen relative to it.
constexpr unsigned int kPeriodMs = 50;

// The timeout concerns executors that do not answer. It counts 5 per check whatever the real
// period is, so 60 is reached at the twelfth silent check. Workers are judged by their pool's own
// stuck_limit.
void EnableWatchdog(int timeout) {
  kq::osal::kq_executor::SetDeadLockDebugMode(
      true, kq::osal::DEADLOCK_ABORT_MODE_DEFAULT, timeout);
}

struct StuckReport {
  std::string name;
  int thread_id;
  std::chrono::milliseconds running;
};

}  // namespace

TEST(WorkerPoolWatchdog, LongTaskIsReportedUntilItReturns) {
  kq_test::ExpectWatchdogChildPasses(
      [] {
        EnableWatchdog(60);
        std::mutex mutex;
        std::vector<StuckReport> reports;  // under mutex
        kq_worker_pool_options options = Options(2);
        options.stuck_limit = 200ms;
        options.on_stuck = [&](const char* name, int tid,
                               std::chrono::milliseconds running) {
          std::lock_guard<std::mutex> lock(mutex);
          reports.push_back(StuckReport{name, tid, running});
          return static_cast<int>(kq::osal::DEADLOCK_ACTION_IGNORE);
        };
        auto pool = kq_worker_pool::Create("watched", options);
        KQ_CHILD_CHECK(pool != nullptr);
        // Short tasks stay under the limit: never reported.
        for (int i = 0; i < 20; ++i) {
          pool->Submit([] { std::this_thread::sleep_for(5ms); }).wait();
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          KQ_CHILD_CHECK(reports.empty());
        }
        std::atomic<int> worker_tid{0};
        Notification release;
        const int submit_line = __LINE__ + 1;
        auto slow = pool->Submit([&] {
          worker_tid = kq::osal::get_current_thread_id();
          release.WaitFor(20s);
        });
        KQ_CHILD_CHECK(kq_test::WaitUntil(
            [&] {
              std::lock_guard<std::mutex> lock(mutex);
              return reports.size() >= 3;
            },
            15s));
        {
          std::lock_guard<std::mutex> lock(mutex);
          for (const StuckReport& r : reports) {
            KQ_CHILD_CHECK(r.name == "watched-0" || r.name == "watched-1");
            KQ_CHILD_CHECK(r.thread_id == worker_tid.load());
            KQ_CHILD_CHECK(r.running > 200ms);
          }
          // Reported again at every check, with the time still growing.
          KQ_CHILD_CHECK(reports.back().running > reports.front().running);
        }
        KQ_CHILD_CHECK(kq_test::WaitForLog(
            [&](const kq_test::LogRecord& r) {
              return r.level == KQ_LOG_LEVEL_ERROR &&
                     r.text.find(") task running for ") != std::string::npos &&
                     r.text.find(" ms ==> 2") != std::string::npos &&
                     r.text.find("watched-") == 0;
            },
            10s));
        // The second line names the task by its Submit() site.
        const std::string site =
            std::string("is running a task submitted at ") + __FILE__ + ":" +
            std::to_string(submit_line);
        KQ_CHILD_CHECK(kq_test::WaitForLog(
            [&](const kq_test::LogRecord& r) {
              return r.level == KQ_LOG_LEVEL_ERROR &&
                     r.text.find("watched-") == 0 &&
                     r.text.find(site) != std::string::npos;
            },
            10s));
        release.Notify();
        KQ_CHILD_CHECK(slow.wait_for(10s) == std::future_status::ready);
        std::size_t after;
        {
          std::lock_guard<std::mutex> lock(mutex);
          after = reports.size();
        }
        // A few checks later: nothing new (a check under way may add one).
        std::this_thread::sleep_for(std::chrono::milliseconds(6 * kPeriodMs));
        {
          std::lock_guard<std::mutex> lock(mutex);
          KQ_CHILD_CHECK(reports.size() <= after + 1);
          after = reports.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(6 * kPeriodMs));
        std::lock_guard<std::mutex> lock(mutex);
        KQ_CHILD_CHECK(reports.size() == after);
      },
      kPeriodMs, 60s);
}

TEST(WorkerPoolWatchdog, DefaultReactionExitsWithTheWorkersThreadId) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        kq::osal::watchdog::SetCheckPeriodForTesting(kPeriodMs);
        EnableWatchdog(60);
        kq_worker_pool_options options = Options(1);
        options.stuck_limit = 100ms;
        auto pool = kq_worker_pool::Create("doomed", options);
        KQ_CHILD_CHECK(pool != nullptr);
        pool->Submit([] {
          std::printf("tid=%d\n", kq::osal::get_current_thread_id());
          std::fflush(stdout);
          std::this_thread::sleep_for(30s);
        });
        kq_test::AwaitTheEnd(20s, "the exit for the stuck worker");
      },
      60s);
  const std::size_t at = result.output.find("tid=");
  ASSERT_NE(at, std::string::npos) << result.output;
  const int tid = std::atoi(result.output.c_str() + at + 4);
  // The thread id as status, or the fallback where it is 0 modulo 256
  // (exit() keeps 8 bits, and 0 would read as success).
  kq_test::ExpectExitStatus(
      result,
      (tid & 0xff) != 0 ? tid & 0xff : kq::osal::DEADLOCK_EXIT_FALLBACK_STATUS);
  EXPECT_NE(result.output.find("doomed-0 (" + std::to_string(tid) +
                               ") task running for "),
            std::string::npos)
      << result.output;
}

// The two pools miss one condition each: the first has a limit but was built too early, the second
// was built in time but has no limit. They share one hook, so a single counter covers both.
TEST(WorkerPoolWatchdog, UnwatchedPoolsAndDisabledWatchdogReportNothing) {
  kq_test::ExpectWatchdogChildPasses(
      [] {
        std::atomic<int> reports{0};
        auto hook = [&](const char*, int, std::chrono::milliseconds) {
          ++reports;
          return static_cast<int>(kq::osal::DEADLOCK_ACTION_IGNORE);
        };
        // Built before the watchdog is enabled: never watched.
        kq_worker_pool_options options = Options(1);
        options.stuck_limit = 50ms;
        options.on_stuck = hook;
        auto early = kq_worker_pool::Create("early", options);
        EnableWatchdog(60);
        // No limit: not watched either.
        kq_worker_pool_options unlimited = Options(1);
        unlimited.on_stuck = hook;
        auto free_running = kq_worker_pool::Create("free", unlimited);
        Notification release;
        auto a = early->Submit([&] { release.WaitFor(20s); });
        auto b = free_running->Submit([&] { release.WaitFor(20s); });
        const uint64_t start = kq::osal::watchdog::ChecksDoneForTesting();
        KQ_CHILD_CHECK(kq_test::WaitUntil(
            [&] {
              // Six checks take about 300 ms, well past the 50 ms limit, so a watched pool would
              // have been reported by then.
              return kq::osal::watchdog::ChecksDoneForTesting() >= start + 6;
            },
            15s));
        KQ_CHILD_CHECK(reports.load() == 0);
        // The pools' destructors wait for running tasks, so the tasks are let go first.
        release.Notify();
      },
      kPeriodMs, 60s);
}

// The destructor closes the reports: a pool destroyed while a task is over
// its limit is never asked about again, and a hook that destroys the pool
// it reports on does not deadlock.
TEST(WorkerPoolWatchdog, HookMayDestroyThePoolItReportsOn) {
  kq_test::ExpectWatchdogChildPasses(
      [] {
        EnableWatchdog(60);
        // Declared ahead of the options, so the hook can refer to the pool that is created from
        // them later.
        std::unique_ptr<kq_worker_pool> pool;
        Notification release;
        Notification destroyed;
        std::atomic<int> reports{0};
        kq_worker_pool_options options = Options(1);
        options.stuck_limit = 50ms;
        options.on_stuck = [&](const char*, int, std::chrono::milliseconds) {
          if (++reports == 1) {
            // The order matters: the pool's destructor waits for the running task, so destroying
            // the pool first would block until the task's own 20 s bound.
            release.Notify();  // the task returns, so the join ends
            pool.reset();
            destroyed.Notify();
          }
          return static_cast<int>(kq::osal::DEADLOCK_ACTION_IGNORE);
        };
        // No task runs before the Submit() below, so the hook has nothing to report while this
        // pointer is being assigned.
        pool = kq_worker_pool::Create("selfish", options);
        KQ_CHILD_CHECK(pool != nullptr);
        pool->Submit([&] { release.WaitFor(20s); });
        KQ_CHILD_CHECK(destroyed.WaitFor(15s));
        const uint64_t start = kq::osal::watchdog::ChecksDoneForTesting();
        KQ_CHILD_CHECK(kq_test::WaitUntil(
            [&] {
              return kq::osal::watchdog::ChecksDoneForTesting() >= start + 4;
            },
            15s));
        // Still 1 after four more checks: the destroyed pool is no longer visited.
        KQ_CHILD_CHECK(reports.load() == 1);
      },
      kPeriodMs, 60s);
}

TEST(WorkerPoolWatchdog, ServiceWatchdogIsNotFedWhileAWorkerIsStuck) {
  kq_test::ExpectWatchdogChildPasses(
      [] {
        char dir[] = "/tmp/kq_pool_notify.XXXXXX";
        KQ_CHILD_CHECK(mkdtemp(dir) != nullptr);
        const std::string path = std::string(dir) + "/notify";
        // This socket plays the service manager's side: whatever the process would tell the
        // manager arrives here as datagrams.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        KQ_CHILD_CHECK(fd >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure starts zeroed and the last byte is never written, so the path stays
        // terminated even if it had to be cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        KQ_CHILD_CHECK(::bind(fd, reinterpret_cast<const sockaddr*>(&addr),
                              sizeof addr) == 0);
        // A receive gives up after 100 ms, so collect() gets to look at its clock when nothing
        // arrives. A window can therefore overrun by about that much.
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Every datagram that arrives within @p window.
        auto collect = [fd](std::chrono::milliseconds window) {
          std::vector<std::string> got;
          const auto end = std::chrono::steady_clock::now() + window;
          while (std::chrono::steady_clock::now() < end) {
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A receive that timed out returns -1 and is skipped.
            if (n > 0) got.emplace_back(buf, static_cast<std::size_t>(n));
          }
          return got;
        };
        auto count = [](const std::vector<std::string>& v, const char* text) {
          std::size_t n = 0;
          // The whole datagram must match, so a status message that merely contains the text does
          // not count as a feed.
          for (const std::string& s : v) n += s == text ? 1 : 0;
          return n;
        };
        KQ_CHILD_CHECK(::setenv("NOTIFY_SOCKET", path.c_str(), 1) == 0);
        // The unit is microseconds, so the manager would expect a sign of life every 200 ms.
        KQ_CHILD_CHECK(::setenv("WATCHDOG_USEC", "200000", 1) == 0);
        // In the manager's protocol this variable names the one process the watchdog is meant for.
        // An inherited value would name some other process than this child.
        KQ_CHILD_CHECK(::unsetenv("WATCHDOG_PID") == 0);
        EnableWatchdog(60);
        kq_worker_pool_options options = Options(1);
        options.stuck_limit = 150ms;
        options.on_stuck = [](const char*, int, std::chrono::milliseconds) {
          return static_cast<int>(kq::osal::DEADLOCK_ACTION_IGNORE);
        };
        auto pool = kq_worker_pool::Create("feeder", options);
        KQ_CHILD_CHECK(kq::osal::kq_watchdog::EnableServiceWatchdog() ==
                       kq::osal::SERVICE_WATCHDOG_FEEDING);
        // Even a feed sent only once per 200 ms interval arrives at least twice in 500 ms.
        KQ_CHILD_CHECK(count(collect(500ms), "WATCHDOG=1") >= 2);
        Notification release;
        auto stuck = pool->Submit([&] { release.WaitFor(20s); });
        // Wait for the verdict, then no feed while the task runs.
        bool silent = false;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (!silent && std::chrono::steady_clock::now() < end) {
          for (const std::string& m : collect(100ms)) {
            // The status message names the worker found stuck. Counting starts after it, because
            // feeds sent before the 150 ms limit was passed are legitimate.
            if (m.find("STATUS=feeder-0 (") == 0) silent = true;
          }
        }
        KQ_CHILD_CHECK(silent);
        // 600 ms are three whole intervals without a feed, enough for a real manager to act.
        KQ_CHILD_CHECK(count(collect(600ms), "WATCHDOG=1") == 0);
        release.Notify();
        KQ_CHILD_CHECK(stuck.wait_for(10s) == std::future_status::ready);
        bool fed = false;
        const auto end2 = std::chrono::steady_clock::now() + 15s;
        while (!fed && std::chrono::steady_clock::now() < end2) {
          // Feeding must start again by itself once the worker has returned from its task.
          fed = count(collect(100ms), "WATCHDOG=1") > 0;
        }
        KQ_CHILD_CHECK(fed);
        pool.reset();
        ::close(fd);
        ::unlink(path.c_str());
        ::rmdir(dir);
      },
      kPeriodMs, 60s);
}

// --- churn -------------------------------------------------------------

namespace {

// Counts the names that do not begin with a dot, and gives 0 if the folder cannot be opened. For
// /proc/self/fd the descriptor opened here is counted too; it is in the figures before and after
// alike, so it cancels out.
std::size_t Entries(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
    ::closedir(d);
  }
  return n;
}

}  // namespace

// Thousands of pool tasks and delayed posts started, finished and
// cancelled, pools and executors ending in between: the process ends with
// the threads and descriptors it started with.
TEST(WorkerPoolChurn, ThreadsAndDescriptorsAreAsAtTheStart) {
  kq_test::SetLogEcho(false);
  // Warm-up: the first executor makes the shared Asio state (and, under
  // TSan, the checker's own thread) once.
  {
    auto warm = std::make_shared<TestExecutor>("warm");
    warm->Run();
    ASSERT_TRUE(kq_test::RunOn(*warm, [] {}));
    // Built while the executor still runs, so that the wait below can watch this one thread leave
    // the list. Counted too early, it would make the starting figure one too high.
    const std::string task =
        "/proc/self/task/" + std::to_string(warm->GetThreadId());
    warm->Quit();
    ASSERT_TRUE(warm->exited.WaitFor());
    warm->Join();
    // A joined thread may still be listed for a moment (under qemu-user
    // the host thread ends after the join has returned).
    ASSERT_TRUE(kq_test::WaitUntil(
        [&task] { return ::access(task.c_str(), F_OK) != 0; }, 10s));
  }
  const std::size_t threads_before = Entries("/proc/self/task");
  const std::size_t fds_before = Entries("/proc/self/fd");
  std::atomic<int> continued{0};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto executor = std::make_shared<TestExecutor>("churn");
    executor->Run();
    // Up to 200 tasks meet a queue of 64, so some submissions may be refused. Their results are
    // ignored, and the end of the case asks only that some continuations ran.
    auto pool = kq_worker_pool::Create("churn", Options(3, 64));
    ASSERT_NE(pool, nullptr);
    std::vector<kq::osal::kq_delayed_post> posts;
    for (int i = 0; i < 200; ++i) {
      pool->Submit([i] { return i; }, executor,
                   [&continued](kq_work_result<int>&) { ++continued; });
      posts.push_back(kq::osal::kq_delayed_post::Post(
          *executor, std::chrono::milliseconds(i % 4 == 0 ? 0 : 1000), [] {}));
      // Mixes the ways a post can end. i = 0 is cancelled when it is already due, i = 2 while it
      // waits for its second, and i = 1 is left pending when the executor quits.
      if (i % 2 == 0) posts.back().Cancel();
    }
    // Alternate the ends: the executor quits with work and posts pending,
    // the pool drains or drops.
    if (round % 2 == 0) {
      // In even rounds the pool finishes while its target still runs. In odd rounds the executor
      // goes first, and destroying the pool drops the queued tasks.
      EXPECT_GE(pool->Stop(kq::osal::WORKER_POOL_STOP_DRAIN), 0);
      EXPECT_TRUE(pool->Join(20s));
    }
    executor->Quit();
    ASSERT_TRUE(executor->exited.WaitFor());
    executor->Join();
    pool.reset();
    // By now the executor's loop has ended, and half of the posts were cancelled before.
    // Cancelling late or twice must be harmless.
    for (kq::osal::kq_delayed_post& post : posts) post.Cancel();
  }
  EXPECT_GT(continued.load(), 0);
  // A joined thread may stay listed for a moment, so the count is polled, while the descriptors
  // are compared once after it.
  EXPECT_TRUE(kq_test::WaitUntil(
      [&] { return Entries("/proc/self/task") == threads_before; }, 10s))
      << Entries("/proc/self/task") << " threads, " << threads_before
      << " at the start";
  EXPECT_EQ(Entries("/proc/self/fd"), fds_before);
  kq_test::SetLogEcho(true);
}
