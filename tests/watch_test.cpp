// SPDX-License-Identifier: MIT
#include "kq_osal/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "support/child_expect.h"
#include "support/executor_fixture.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

namespace {

using kq::osal::FD_WATCH_ERROR;
using kq::osal::FD_WATCH_READABLE;
using kq::osal::FD_WATCH_WRITABLE;
using kq::osal::FILE_WATCH_CHANGED;
using kq::osal::FILE_WATCH_CREATED;
using kq::osal::FILE_WATCH_DELETED;
using kq::osal::FILE_WATCH_REPLACED;
using kq::osal::kq_fd_watch;
using kq::osal::kq_file_watch;
using std::chrono::milliseconds;

constexpr int kError = KQ_LOG_LEVEL_ERROR;

// What the callbacks saw, for the test's thread.
class Calls {
 public:
  // Stores the bits before raising the count, so a thread that WaitFor(n) lets go finds its entry
  // in seen_ when it reads Seen()[n - 1].
  void Add(unsigned bits, bool on_executor_thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(bits);
    if (!on_executor_thread) off_thread_ = true;
    count_.Add();
  }
  bool WaitFor(int n) { return count_.WaitFor(n, std::chrono::seconds(10)); }
  int Count() { return count_.Value(); }
  // Returns a copy made under the lock, because the executor may still be adding while the test
  // reads.
  std::vector<unsigned> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  bool OffThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return off_thread_;
  }

 private:
  std::mutex mutex_;
  std::vector<unsigned> seen_;
  // Sticks once set: a single call on a wrong thread stays visible however many correct ones
  // follow.
  bool off_thread_ = false;
  kq_test::Counter count_;
};

// Lets the loop see and run whatever is due: a short pause, then a round
// trip through the queue. Used only to show that something does NOT happen.
void LetTheLoopRun(kq::osal::kq_executor& executor) {
  std::this_thread::sleep_for(milliseconds(50));
  // The second round trip also gives a turn to work that was queued while the first was under way.
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(kq_test::RunOn(executor, [] {}));
  ASSERT_TRUE(kq_test::RunOn(executor, [] {}));
}

// F_GETFD only reads the descriptor's flags and fails with EBADF once the number is closed, so the
// check changes nothing.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Runs each test against an eventfd, which is readable while its counter is above zero: Signal()
// makes it ready, Drain() makes it idle. The executor's name matters, since the tests look for
// "fdwatch" in log lines.
class FdWatch : public kq_test::ExecutorFixture {
 protected:
  FdWatch() : ExecutorFixture("fdwatch") {}
  void SetUp() override {
    ExecutorFixture::SetUp();
    // Non-blocking, so that a Drain() of an empty counter returns at once instead of hanging the
    // thread it runs on.
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(event_fd_, 0);
    Start();
  }
  void TearDown() override {
    ExecutorFixture::TearDown();
    // A watch leaves its descriptor open, so closing it is the fixture's job.
    close(event_fd_);
  }
  // Does not drain, so with a level-triggered watch the calls repeat until the watch is stopped.
  // The result refers to calls, which must therefore be declared before the watch that uses it and
  // so be destroyed after it.
  std::function<void(unsigned)> Record(Calls& calls) {
    return [this, &calls](unsigned bits) {
      calls.Add(bits, executor_->IsThisThread());
    };
  }
  void Signal() {
    const uint64_t one = 1;
    // An eventfd takes exactly one 8-byte integer per write and adds it to its counter.
    ASSERT_EQ(write(event_fd_, &one, sizeof one), 8);
  }
  // One read returns the whole counter and resets it to zero, so two Signal() calls need only one
  // Drain(). The result is dropped because finding nothing to read is fine here.
  void Drain() {
    uint64_t value;
    static_cast<void>(read(event_fd_, &value, sizeof value));
  }

  int event_fd_ = -1;
};

TEST_F(FdWatch, WriteOnAnotherThreadCallsBackOnTheExecutor) {
  Calls calls;
  kq_fd_watch watch;
  ASSERT_EQ(watch.Start(*executor_, event_fd_, FD_WATCH_READABLE,
                        [&](unsigned bits) {
                          // Drains before it counts. In the other order the test could be
                          // released, signal the next round and have that signal swallowed by this
                          // round's late drain, and the next WaitFor() would then time out.
                          Drain();
                          calls.Add(bits, executor_->IsThisThread());
                        }),
            0);
  EXPECT_TRUE(watch.IsWatching());
  for (int round = 1; round <= 3; ++round) {
    std::thread writer([this] { Signal(); });
    writer.join();
    // Waiting in each round keeps the three signals apart; written back to back they could add up
    // to a single readiness and a single call.
    ASSERT_TRUE(calls.WaitFor(round));
  }
  EXPECT_FALSE(calls.OffThread());
  for (unsigned bits : calls.Seen()) EXPECT_EQ(bits, FD_WATCH_READABLE);
}

// Level-triggered: a callback that leaves the data comes again, and stops
// coming once the data is read.
TEST_F(FdWatch, StaysReportedWhileReady) {
  Calls calls;
  kq_fd_watch watch;
  ASSERT_EQ(watch.Start(*executor_, event_fd_, FD_WATCH_READABLE,
                        [&](unsigned bits) {
                          calls.Add(bits, true);
                          // Calls one to four leave the counter at 1, so each is followed by
                          // another. The fifth empties it, and a sixth may come only after a new
                          // Signal().
                          if (calls.Count() == 5) Drain();
                        }),
            0);
  Signal();
  ASSERT_TRUE(calls.WaitFor(5));
  // Needed for more than the check below: the fifth call is counted before it drains, so without
  // this wait the next Signal() could be swallowed by that drain.
  LetTheLoopRun(*executor_);
  EXPECT_EQ(calls.Count(), 5);
  Signal();  // and a new edge after that is seen again
  ASSERT_TRUE(calls.WaitFor(6));
}

TEST_F(FdWatch, ReportsWritableAndHangUp) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Calls writable, hangup;
  kq_fd_watch write_watch, read_watch;
  // The write end of an empty pipe is writable from the start, so this callback is due without any
  // traffic.
  ASSERT_EQ(write_watch.Start(*executor_, fds[1], FD_WATCH_WRITABLE,
                              [&](unsigned bits) {
                                writable.Add(bits, true);
                                // The pipe stays writable, so without this stop the callback would
                                // be repeated without end.
                                write_watch.Stop();  // on the executor
                              }),
            0);
  ASSERT_TRUE(writable.WaitFor(1));
  EXPECT_EQ(writable.Seen()[0], FD_WATCH_WRITABLE);
  // The write end is closed further down, and its watch has to be gone from the loop by then.
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));  // the stop has run
  ASSERT_EQ(read_watch.Start(*executor_, fds[0], FD_WATCH_READABLE,
                             [&](unsigned bits) {
                               hangup.Add(bits, true);
                               read_watch.Stop();
                             }),
            0);
  // Closing the only write end hangs up the pipe with no data in it. The read watch asked for
  // FD_WATCH_READABLE alone, yet FD_WATCH_ERROR is expected with it.
  close(fds[1]);
  ASSERT_TRUE(hangup.WaitFor(1));
  EXPECT_EQ(hangup.Seen()[0], FD_WATCH_READABLE | FD_WATCH_ERROR);
  LetTheLoopRun(*executor_);
  EXPECT_EQ(writable.Count(), 1);  // stopped in its callback: no more calls
  EXPECT_EQ(hangup.Count(), 1);
  EXPECT_TRUE(IsOpen(fds[0]));
  close(fds[0]);
}

TEST_F(FdWatch, StopFromAnotherThreadEndsCallbacksAndKeepsTheDescriptor) {
  Calls calls;
  {
    // The inner scope ends the watch while calls still exists, and lets the checks after it cover
    // the destructor's stop.
    kq_fd_watch watch;
    ASSERT_EQ(
        watch.Start(*executor_, event_fd_, FD_WATCH_READABLE, Record(calls)),
        0);
    Signal();
    ASSERT_TRUE(calls.WaitFor(1));
    watch.Stop();
    EXPECT_FALSE(watch.IsWatching());
    LetTheLoopRun(*executor_);  // the stop has been processed
    // The count may be well above 1, since Record() never drains and calls repeat until the stop.
    // The comparison therefore uses the value reached after the stop, not a fixed number.
    const int seen = calls.Count();
    Signal();
    LetTheLoopRun(*executor_);
    EXPECT_EQ(calls.Count(), seen);
    watch.Stop();  // twice: nothing
    // Watching again after a stop starts a new watch.
    ASSERT_EQ(watch.Start(*executor_, event_fd_, FD_WATCH_READABLE,
                          [&](unsigned bits) {
                            Drain();
                            calls.Add(bits, true);
                          }),
              0);
    // No new signal is needed: the two earlier ones were never read, so the descriptor is ready as
    // soon as it is watched again. The one Drain() in the callback clears both.
    ASSERT_TRUE(calls.WaitFor(seen + 1));
  }  // the destructor stops it
  // The destructor ran on the test's thread; this round trip lets the loop finish with the watch
  // before the descriptor is checked.
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  EXPECT_TRUE(IsOpen(event_fd_));
}

// Stop() on another thread returns only once a callback in progress has
// returned, so what the callback uses may be freed right after it.
TEST_F(FdWatch, StopFromAnotherThreadWaitsForTheCallInProgress) {
  std::atomic<bool> in_call{false};
  kq_test::Notification entered;
  kq_fd_watch watch;
  ASSERT_EQ(watch.Start(*executor_, event_fd_, FD_WATCH_READABLE,
                        [&](unsigned) {
                          // Drained first so that the descriptor is idle again and this stays the
                          // only call.
                          Drain();
                          in_call = true;
                          entered.Notify();
                          // Holds the callback long enough for Stop() to begin while it runs. A
                          // Stop() that did not wait would return with in_call still true.
                          std::this_thread::sleep_for(milliseconds(200));
                          in_call = false;
                        }),
            0);
  Signal();
  ASSERT_TRUE(entered.WaitFor());
  watch.Stop();
  EXPECT_FALSE(in_call.load()) << "Stop() returned during the callback";
}

TEST_F(FdWatch, QuitEndsTheWatchAndKeepsTheDescriptor) {
  Calls calls;
  kq_fd_watch watch;
  ASSERT_EQ(
      watch.Start(*executor_, event_fd_, FD_WATCH_READABLE, Record(calls)), 0);
  // Lets the loop take up the watch first, so that the quit meets one that is really in place.
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  QuitAndJoin();
  EXPECT_TRUE(IsOpen(event_fd_));
  watch.Stop();  // after the executor's end: nothing to do, nothing logged
  EXPECT_EQ(kq_test::CountLogs(kError, "Post refused: fdwatch has stopped"),
            0u);
  // Nothing was ever signalled, so a call here would mean that the quit itself had been passed on
  // as an event.
  EXPECT_EQ(calls.Count(), 0);
}

TEST_F(FdWatch, RefusesWhatCannotBeWatched) {
  // Must be a writable array: mkstemp() replaces the X's in place, and unlink() at the end needs
  // the resulting name.
  char file[] = "/tmp/kq_watch_XXXXXX";
  const int regular = mkstemp(file);
  ASSERT_GE(regular, 0);
  // A number far above what this process opens, so no other thread takes it.
  const int closed = dup2(event_fd_, 900);
  ASSERT_EQ(closed, 900);
  close(closed);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));  // its start line is out
  // Stays active through all the cases and serves afterwards for the refusal of a second Start()
  // on the same object.
  kq_fd_watch busy;
  ASSERT_EQ(
      busy.Start(*executor_, event_fd_, FD_WATCH_READABLE, [](unsigned) {}), 0);
  struct Case {
    const char* name;
    int fd;
    unsigned events;
    bool callback;
    std::string line;
  };
  const Case cases[] = {
      {"negative descriptor", -1, FD_WATCH_READABLE, true,
       "Watch refused: descriptor -1 is not open"},
      {"closed descriptor", closed, FD_WATCH_READABLE, true,
       "Watch refused: descriptor " + std::to_string(closed) + " is not open"},
      {"regular file", regular, FD_WATCH_READABLE, true,
       "Watch refused: descriptor " + std::to_string(regular) + " is a file"},
      {"no event", event_fd_, 0, true, "Invalid param"},
      {"unknown event", event_fd_, FD_WATCH_READABLE | 8, true,
       "Invalid param"},
      {"no callback", event_fd_, FD_WATCH_READABLE, false, "Invalid param"},
  };
  // Each refusal must return -1, leave the watch idle and log exactly one line, the expected one.
  // The known bit in "unknown event" does not excuse the other bit next to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kq_test::ClearLogs();
    kq_fd_watch watch;
    // The conditional needs one type for both branches; nullptr turns into an empty std::function,
    // which is what "no callback" means to Start().
    EXPECT_EQ(
        watch.Start(*executor_, c.fd, c.events,
                    c.callback ? std::function<void(unsigned)>([](unsigned) {})
                               : nullptr),
        -1);
    EXPECT_FALSE(watch.IsWatching());
    EXPECT_EQ(kq_test::Logs().size(), 1u);
    EXPECT_EQ(kq_test::CountLogs(kError, c.line), 1u);
  }
  kq_test::ClearLogs();
  // A refused second Start() must not harm the running watch, which is why busy is checked to be
  // still watching below.
  EXPECT_EQ(
      busy.Start(*executor_, event_fd_, FD_WATCH_READABLE, [](unsigned) {}),
      -1);
  EXPECT_EQ(
      kq_test::CountLogs(kError, "Watch refused: already watching descriptor " +
                                     std::to_string(event_fd_)),
      1u);
  EXPECT_TRUE(busy.IsWatching());
  busy.Stop();
  QuitAndJoin();
  kq_test::ClearLogs();
  kq_fd_watch late;
  EXPECT_EQ(
      late.Start(*executor_, event_fd_, FD_WATCH_READABLE, [](unsigned) {}),
      -1);
  // The executor has ended, so a Start() from this thread fails, and it must not add a line of its
  // own to the one already logged.
  EXPECT_EQ(kq_test::Logs().size(), 1u);  // Post()'s refusal
  close(regular);
  unlink(file);
}

// One watch per descriptor and executor: the loop's reactor takes a
// descriptor once, so a second watch of it is refused at Start() and the
// first keeps reporting. A dup() is another descriptor, the same one on
// another executor another reactor, and the descriptor is free again once
// the first watch's stop has run.
TEST_F(FdWatch, ADescriptorIsWatchedOncePerExecutor) {
  auto other = std::make_shared<kq_test::TestExecutor>("fdwatch2");
  other->Run();
  const int duplicate = dup(event_fd_);
  ASSERT_GE(duplicate, 0);
  // Their start lines are out before the cases count lines.
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  ASSERT_TRUE(kq_test::RunOn(*other, [] {}));
  // What happens to the first watch before the second starts: nothing, a stop from the test's
  // thread followed by a round trip, or a stop and a start within one task on the loop.
  enum Then { kNothing, kStopFromHere, kStopOnTheLoop };
  struct Case {
    const char* name;
    kq::osal::kq_executor* executor;
    int fd;
    Then then;  // done to the first watch before the second starts
    int result;
  };
  const Case cases[] = {
      {"same descriptor", executor_.get(), event_fd_, kNothing, -1},
      {"a dup() of it", executor_.get(), duplicate, kNothing, 0},
      {"on another executor", other.get(), event_fd_, kNothing, 0},
      {"after a stop from another thread has run", executor_.get(), event_fd_,
       kStopFromHere, 0},
      {"right after a stop on the executor's thread", executor_.get(),
       event_fd_, kStopOnTheLoop, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the watches, so that they outlive them and the callbacks never refer to a
    // destroyed object.
    Calls first_calls, second_calls;
    kq_fd_watch first, second;
    ASSERT_EQ(first.Start(*executor_, event_fd_, FD_WATCH_READABLE,
                          Record(first_calls)),
              0);
    kq_test::ClearLogs();
    // Neither 0 nor -1, so a start that never ran cannot pass for either expected result.
    int result = 1;
    auto start_second = [&] {
      result = second.Start(*c.executor, c.fd, FD_WATCH_READABLE,
                            Record(second_calls));
    };
    if (c.then == kStopOnTheLoop) {
      // Both calls sit in one task, so no other task can run between them: the descriptor has to
      // be free by the time Stop() returns on the executor's thread.
      ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
        first.Stop();
        start_second();
      }));
    } else {
      if (c.then == kStopFromHere) {
        first.Stop();
        // From this thread the stop has to reach the loop first; without the round trip the second
        // Start() could still find the descriptor taken.
        ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
      }
      start_second();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(second.IsWatching(), c.result == 0);
    // Wakes whichever watches are active. A dup() shares the eventfd's counter, so the duplicate
    // becomes readable from this same write.
    Signal();
    if (c.result == 0) {
      EXPECT_TRUE(kq_test::Logs().empty());
      EXPECT_TRUE(second_calls.WaitFor(1));
    } else {
      EXPECT_EQ(kq_test::Logs().size(), 1u);
      EXPECT_EQ(
          kq_test::CountLogs(kError, "Watch refused: descriptor " +
                                         std::to_string(c.fd) +
                                         " is watched already on fdwatch"),
          1u);
      EXPECT_TRUE(first_calls.WaitFor(1));  // the first is not disturbed
    }
    first.Stop();
    second.Stop();
    // The next case watches event_fd_ again, so both loops must have processed the stops or its
    // first Start() could be refused. The Drain() after that makes each case begin with an idle
    // descriptor.
    ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
    ASSERT_TRUE(kq_test::RunOn(*other, [] {}));
    Drain();
  }
  other->Quit();
  ASSERT_TRUE(other->exited.WaitFor());
  other->Join();
  close(duplicate);
}

// On the executor's thread the descriptor is registered at once, so the
// loop's refusal of it (here: already registered there by other code) is
// Start()'s result and holds nothing back.
TEST_F(FdWatch, OnTheExecutorThreadTheLoopsRefusalIsTheResult) {
  Calls calls;  // outlives the watch that reports into it
  std::unique_ptr<asio::posix::stream_descriptor> foreign;
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    // Constructing the asio object around the descriptor registers it with this loop's reactor,
    // without any watch knowing about it.
    foreign.reset(new asio::posix::stream_descriptor(executor_->GetIoContext(),
                                                     event_fd_));
  }));
  kq_fd_watch watch;
  int refused = 1;
  kq_test::ClearLogs();
  // Start() is called on the executor's thread on purpose: only there can the loop's own refusal
  // come back as the return value.
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    refused =
        watch.Start(*executor_, event_fd_, FD_WATCH_READABLE, [](unsigned) {});
  }));
  EXPECT_EQ(refused, -1);
  EXPECT_FALSE(watch.IsWatching());
  const std::vector<kq_test::LogRecord> logs = kq_test::Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, kError);
  // rfind() with position 0 tests for a prefix. Only the start of the line is fixed, as the
  // system's reason follows it.
  EXPECT_EQ(
      logs[0].text.rfind(
          "Watch of descriptor " + std::to_string(event_fd_) + " failed: ", 0),
      0u)
      << logs[0].text;
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    // release() takes the descriptor out of the reactor and gives up ownership. With reset()
    // alone, the destructor would close event_fd_ under the fixture.
    foreign->release();
    foreign.reset();
  }));
  // Reuses the refused watch object: a failed Start() must leave it fit to start again.
  ASSERT_EQ(
      watch.Start(*executor_, event_fd_, FD_WATCH_READABLE, Record(calls)), 0);
  Signal();
  EXPECT_TRUE(calls.WaitFor(1));
}

// Gives each test a temporary folder of its own and the path of a file "config" in it. SetUp()
// does not create that file, so a test decides whether it exists before the watch starts.
class FileWatch : public kq_test::ExecutorFixture {
 protected:
  FileWatch() : ExecutorFixture("filewatch") {}
  void SetUp() override {
    ExecutorFixture::SetUp();
    // mkdtemp() writes the final name into folder_, so path_ can be built only after it.
    ASSERT_NE(mkdtemp(folder_), nullptr);
    path_ = std::string(folder_) + "/config";
    Start();
  }
  void TearDown() override {
    ExecutorFixture::TearDown();
    // rmdir() removes only an empty folder, so every name a test may leave behind has to be listed
    // here. Names that do not exist just make unlink() fail, which is ignored.
    for (const char* name : {"/config", "/config.new", "/other"}) {
      unlink((std::string(folder_) + name).c_str());
    }
    rmdir(folder_);
  }
  std::function<void(unsigned)> Record(Calls& calls) {
    return [this, &calls](unsigned bits) {
      calls.Add(bits, executor_->IsThisThread());
    };
  }
  // Creates the file if needed and otherwise appends, so existing content is kept. An empty text
  // is enough to create an empty file.
  static void Write(const std::string& path, const std::string& text,
                    int flags = O_WRONLY | O_CREAT | O_APPEND) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    close(fd);
  }

  char folder_[32] = "/tmp/kq_watch_XXXXXX";
  std::string path_;
};

TEST_F(FileWatch, ReportsEachKindOfChange) {
  // exists_before selects the starting state, change is applied once the watch is set, and
  // expected is the exact set of bits in the first call.
  struct Case {
    const char* name;
    bool exists_before;
    std::function<void(const std::string&)> change;
    unsigned expected;
  };
  const Case cases[] = {
      {"written", true, [](const std::string& p) { Write(p, "more"); },
       FILE_WATCH_CHANGED},
      {"created", false, [](const std::string& p) { Write(p, "new"); },
       FILE_WATCH_CREATED | FILE_WATCH_CHANGED},
      {"deleted", true, [](const std::string& p) { unlink(p.c_str()); },
       FILE_WATCH_DELETED},
      {"replaced by a rename", true,
       [](const std::string& p) {
         // Written under another name, so this step must not show up: the rename is to be reported
         // as FILE_WATCH_REPLACED alone, without FILE_WATCH_CHANGED.
         Write(p + ".new", "replacement");
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       FILE_WATCH_REPLACED},
      {"renamed away", true,
       [](const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".new").c_str()), 0);
       },
       FILE_WATCH_DELETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, such as the ".new" file after "renamed away". It is done
    // before Start(), so it does not count as a change.
    unlink(path_.c_str());
    unlink((path_ + ".new").c_str());
    if (c.exists_before) Write(path_, "old");
    Calls calls;
    kq_file_watch watch;
    ASSERT_EQ(watch.Start(*executor_, path_, milliseconds(20), Record(calls)),
              0);
    ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));  // the watch is set
    c.change(path_);
    ASSERT_TRUE(calls.WaitFor(1));
    // The 20 ms settle period gathers what belongs together: creating and writing a file arrives
    // as one call with both bits.
    EXPECT_EQ(calls.Seen()[0], c.expected);
    EXPECT_FALSE(calls.OffThread());
  }
}

TEST_F(FileWatch, CoalescesABurstIntoOneCallPerSettlePeriod) {
  Write(path_, "");
  Calls calls;
  kq_file_watch watch;
  // Long enough for the whole burst even on a slow emulated machine.
  ASSERT_EQ(watch.Start(*executor_, path_, milliseconds(1500), Record(calls)),
            0);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  // All 50 appends fall into one 1500 ms period, so they must produce a single call with the one
  // bit FILE_WATCH_CHANGED.
  for (int i = 0; i < 50; ++i) Write(path_, "x");
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(calls.Seen()[0], FILE_WATCH_CHANGED);
  // A later change is a new period and a new call.
  unlink(path_.c_str());
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(calls.Seen()[1], FILE_WATCH_DELETED);
  // One call for the burst and one for the deletion; a higher count would mean that the appends
  // had been split.
  EXPECT_EQ(calls.Count(), 2);
}

TEST_F(FileWatch, OtherNamesInTheFolderAreNotReported) {
  Calls calls;
  kq_file_watch watch;
  ASSERT_EQ(watch.Start(*executor_, path_, milliseconds(0), Record(calls)), 0);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  Write(std::string(folder_) + "/other", "x");
  // Begins with the watched name, so this also shows that the whole name is compared and not just
  // its start.
  Write(path_ + ".new", "x");
  LetTheLoopRun(*executor_);
  EXPECT_EQ(calls.Count(), 0);
  Write(path_, "x");
  ASSERT_TRUE(calls.WaitFor(1));
  // With no settle period, creation and writing may come in one call or in two. The check
  // therefore only rules out other bits and does not fix how they are spread.
  for (unsigned bits : calls.Seen()) {
    EXPECT_EQ(bits & ~(FILE_WATCH_CREATED | FILE_WATCH_CHANGED), 0u);
  }
}

TEST_F(FileWatch, StopDuringASettlePeriodDropsItsCall) {
  Calls calls;
  kq_file_watch watch;
  ASSERT_EQ(watch.Start(*executor_, path_, milliseconds(200), Record(calls)),
            0);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  Write(path_, "x");
  // Gives the loop a turn after the write, so that the stop falls within the 200 ms settle period.
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  watch.Stop();
  // 300 ms is longer than the settle period, so a call that had not been dropped would have
  // arrived by now.
  std::this_thread::sleep_for(milliseconds(300));
  LetTheLoopRun(*executor_);
  EXPECT_EQ(calls.Count(), 0);
}

TEST_F(FileWatch, StopFromAnotherThreadWaitsForTheCallInProgress) {
  std::atomic<bool> in_call{false};
  kq_test::Notification entered;
  kq_file_watch watch;
  ASSERT_EQ(watch.Start(*executor_, path_, milliseconds(0),
                        [&](unsigned) {
                          in_call = true;
                          entered.Notify();
                          // Keeps the callback busy while Stop() is called, so returning too early
                          // would be seen as in_call still being true.
                          std::this_thread::sleep_for(milliseconds(200));
                          in_call = false;
                        }),
            0);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));  // the watch is set
  Write(path_, "x");
  ASSERT_TRUE(entered.WaitFor());
  watch.Stop();
  EXPECT_FALSE(in_call.load()) << "Stop() returned during the callback";
}

TEST_F(FileWatch, FolderRemovedIsReportedOnce) {
  Calls calls;
  kq_file_watch watch;
  ASSERT_EQ(watch.Start(*executor_, path_, milliseconds(0), Record(calls)), 0);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  // Works because this test has put nothing into the folder. The watched file never existed, yet
  // losing its folder is reported as FILE_WATCH_DELETED.
  ASSERT_EQ(rmdir(folder_), 0);
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(calls.Seen()[0], FILE_WATCH_DELETED);
  LetTheLoopRun(*executor_);
  EXPECT_EQ(calls.Count(), 1);
  ASSERT_EQ(mkdir(folder_, 0700), 0);  // for TearDown
}

TEST_F(FileWatch, RefusesBadPaths) {
  struct Case {
    const char* name;
    std::string path;
    long settle_ms;
    bool callback;
    std::string line;
  };
  const std::string missing = std::string(folder_) + "/missing";
  const Case cases[] = {
      {"folder does not exist", missing + "/config", 10, true,
       "Watch refused: folder " + missing + ": No such file or directory"},
      {"folder is a file", path_ + "/x", 10, true,
       "Watch refused: folder " + path_ + ": Not a directory"},
      {"empty path", "", 10, true, "Watch refused:  names no file"},
      {"names a folder", std::string(folder_) + "/", 10, true,
       "Watch refused: " + std::string(folder_) + "/ names no file"},
      {"dot dot", std::string(folder_) + "/..", 10, true,
       "Watch refused: " + std::string(folder_) + "/.. names no file"},
      {"negative settle period", path_, -1, true, "Invalid param"},
      {"no callback", path_, 10, false, "Invalid param"},
  };
  // Makes path_ a regular file, which the case "folder is a file" relies on: without it the reason
  // would be a missing entry and not "Not a directory".
  Write(path_, "");
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));  // its start line is out
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kq_test::ClearLogs();
    kq_file_watch watch;
    EXPECT_EQ(
        watch.Start(*executor_, c.path, milliseconds(c.settle_ms),
                    c.callback ? std::function<void(unsigned)>([](unsigned) {})
                               : nullptr),
        -1);
    EXPECT_FALSE(watch.IsWatching());
    // One line in total and, below, one matching line: together they rule out a second message for
    // the same refusal.
    EXPECT_EQ(kq_test::Logs().size(), 1u);
    EXPECT_EQ(kq_test::CountLogs(kError, c.line), 1u);
  }
  kq_file_watch busy;
  ASSERT_EQ(busy.Start(*executor_, path_, milliseconds(10), [](unsigned) {}),
            0);
  kq_test::ClearLogs();
  // The same path with valid arguments, so being in use already is the only ground left for the
  // refusal.
  EXPECT_EQ(busy.Start(*executor_, path_, milliseconds(10), [](unsigned) {}),
            -1);
  EXPECT_EQ(
      kq_test::CountLogs(kError, "Watch refused: already watching " + path_),
      1u);
}

}  // namespace
