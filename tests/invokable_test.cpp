// SPDX-License-Identifier: MIT
#include "kq_osal/invokable.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_executor.h"

using kq::osal::kq_invokable;
using kq_test::Counter;
using kq_test::Notification;
using kq_test::TestExecutor;

// Array allocations are tracked so that the tests can see the buffer copy
// being made and released without a leak checker: every new[] of this
// binary (the library's included) goes through these replacements.
namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);
// An unusual size, so that only the copies made by the tests match it.
constexpr uint32_t kTrackedLength = 4093;

std::atomic<int> g_tracked_live{0};
std::atomic<int> g_tracked_made{0};
thread_local int t_array_news = 0;

void* TrackedNew(std::size_t size) {
  ++t_array_news;
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  if (size == kTrackedLength) {
    ++g_tracked_live;
    ++g_tracked_made;
  }
  return static_cast<char*>(block) + kHeader;
}

void TrackedDelete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  if (*static_cast<std::size_t*>(block) == kTrackedLength) --g_tracked_live;
  std::free(block);
}

}  // namespace

void* operator new[](std::size_t size) { return TrackedNew(size); }
void operator delete[](void* p) noexcept { TrackedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { TrackedDelete(p); }

namespace {

// Valgrind puts its own operator new[] in place of the one above; it then
// checks the leaks itself, and the tests leave out their array counts.
char* volatile g_probe = nullptr;  // volatile: the probe must not be elided

bool ArraysAreTracked() {
  const int before = t_array_news;
  g_probe = new char[1];
  delete[] g_probe;
  return t_array_news != before;
}

#define SKIP_UNLESS_ARRAYS_TRACKED()                                     \
  if (!ArraysAreTracked()) {                                             \
    GTEST_SKIP() << "operator new[] is replaced by a leak checker here"; \
  }

// An executor bound to an invokable; the executor is started explicitly so
// that tests can queue calls before its loop runs.
class Invokable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_tracked_made = 0;
    kq_test::ClearLogs();
  }
  void TearDown() override { Stop(); }

  void Start() {
    executor->Run();
    started_ = true;
  }
  // Bounded: a loop that does not end fails the test instead of hanging.
  void Stop() {
    if (!executor) return;
    executor->Quit();
    if (!started_) return;
    if (!executor->exited.WaitFor()) {
      ADD_FAILURE() << "executor loop did not end";
      std::abort();
    }
    executor->Join();
    started_ = false;
  }

  std::shared_ptr<TestExecutor> executor =
      std::make_shared<TestExecutor>("invokable");
  std::unique_ptr<kq_invokable> invokable{new kq_invokable(executor)};

 private:
  bool started_ = false;
};

struct Received {
  uint32_t value = 0;
  const void* data = reinterpret_cast<const void*>(1);
  uint32_t length = 99;
  std::string bytes;
};

TEST_F(Invokable, EmptyBufferArrivesAsNullAndZero) {
  char buffer[8] = "abcdefg";
  const struct {
    const char* name;
    const void* data;
    uint32_t length;
  } cases[] = {
      {"buffer with length 0", buffer, 0},
      {"null with length 5", nullptr, 5},
      {"null with length 0", nullptr, 0},
  };
  const bool tracked = ArraysAreTracked();
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Received got;
    Notification done;
    t_array_news = 0;
    invokable->Invoke(
        [&](uint32_t value, const void* data, uint32_t length) {
          got.value = value;
          got.data = data;
          got.length = length;
          done.Notify();
          return 0;
        },
        17, c.data, c.length);
    if (tracked) {
      EXPECT_EQ(t_array_news, 0) << "an empty buffer costs no copy";
    }
    ASSERT_TRUE(done.WaitFor());
    EXPECT_EQ(got.value, 17u);
    EXPECT_EQ(got.data, nullptr);
    EXPECT_EQ(got.length, 0u);
  }
}

TEST_F(Invokable, CallableSeesTheOldBytesAtAnotherAddress) {
  char buffer[3] = {'a', 'b', 'c'};
  Received got;
  Notification done;
  // Queued before the loop runs, so the overwrite surely comes first.
  invokable->Invoke(
      [&](uint32_t value, const void* data, uint32_t length) {
        got.value = value;
        got.data = data;
        got.length = length;
        got.bytes.assign(static_cast<const char*>(data), length);
        done.Notify();
        return 0;
      },
      5, buffer, sizeof buffer);
  std::memset(buffer, 'x', sizeof buffer);
  Start();
  ASSERT_TRUE(done.WaitFor());
  EXPECT_EQ(got.value, 5u);
  EXPECT_EQ(got.length, 3u);
  EXPECT_EQ(got.bytes, "abc");
  EXPECT_NE(got.data, static_cast<const void*>(buffer));
}

TEST_F(Invokable, CopyIsOneArrayOfExactlyTheLengthReleasedAfterTheCall) {
  SKIP_UNLESS_ARRAYS_TRACKED();
  std::vector<uint8_t> buffer(kTrackedLength, 0x5a);
  Notification done;
  bool live_during_call = false;
  invokable->Invoke(
      [&](uint32_t, const void*, uint32_t) {
        live_during_call = g_tracked_live.load() == 1;
        done.Notify();
        return 0;
      },
      0, buffer.data(), kTrackedLength);
  EXPECT_EQ(g_tracked_made.load(), 1);
  EXPECT_EQ(g_tracked_live.load(), 1);
  Start();
  ASSERT_TRUE(done.WaitFor());
  Stop();
  EXPECT_TRUE(live_during_call);
  EXPECT_EQ(g_tracked_made.load(), 1);
  EXPECT_EQ(g_tracked_live.load(), 0);
}

TEST_F(Invokable, InvokePtrPassesTheVeryPointer) {
  int target = 0;
  uint32_t got_value = 0;
  void* got_data = nullptr;
  Notification done;
  Start();
  invokable->InvokePtr(
      [&](uint32_t value, void* data) {
        got_value = value;
        got_data = data;
        done.Notify();
        return 0;
      },
      42, &target);
  ASSERT_TRUE(done.WaitFor());
  EXPECT_EQ(got_value, 42u);
  EXPECT_EQ(got_data, &target);
}

// The results differ on purpose: none of them may change what runs next.
TEST_F(Invokable, CallsFromOneThreadRunInPostingOrder) {
  std::vector<int> order;
  Counter ran;
  const char byte = 'q';
  Start();
  invokable->InvokePtr(
      [&](uint32_t value, void*) {
        order.push_back(static_cast<int>(value));
        ran.Add();
        return -1;
      },
      1, nullptr);
  invokable->Invoke(
      [&](uint32_t value, const void*, uint32_t) {
        order.push_back(static_cast<int>(value));
        ran.Add();
        return 7;
      },
      2, &byte, 1);
  invokable->InvokePtr(
      [&](uint32_t value, void*) {
        order.push_back(static_cast<int>(value));
        ran.Add();
        return 0;
      },
      3, nullptr);
  ASSERT_TRUE(ran.WaitFor(3));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(Invokable, CallFromTheExecutorThreadRunsAfterTheCurrentJob) {
  std::vector<std::string> order;
  Counter ran;
  Start();
  ASSERT_TRUE(kq_test::RunOn(*executor, [&] {
    invokable->InvokePtr(
        [&](uint32_t, void*) {
          order.push_back("ptr call");
          ran.Add();
          return 0;
        },
        0, nullptr);
    invokable->Invoke(
        [&](uint32_t, const void*, uint32_t) {
          order.push_back("copy call");
          ran.Add();
          return 0;
        },
        0, "z", 1);
    order.push_back("job end");
  }));
  ASSERT_TRUE(ran.WaitFor(2));
  EXPECT_EQ(order,
            (std::vector<std::string>{"job end", "ptr call", "copy call"}));
}

TEST_F(Invokable, HoldsAShareOfItsExecutorUntilDestroyed) {
  std::weak_ptr<TestExecutor> watch = executor;
  executor->Quit();
  executor.reset();
  EXPECT_FALSE(watch.expired());
  invokable.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(Invokable, DestroyingTheInvokableKeepsItsQueuedCall) {
  Received got;
  Notification done;
  invokable->Invoke(
      [&](uint32_t value, const void* data, uint32_t length) {
        got.value = value;
        got.bytes.assign(static_cast<const char*>(data), length);
        done.Notify();
        return 0;
      },
      9, "kept", 4);
  invokable.reset();
  Start();
  ASSERT_TRUE(done.WaitFor());
  EXPECT_EQ(got.value, 9u);
  EXPECT_EQ(got.bytes, "kept");
}

// The copy belongs to the queued call: it goes with the call whether the
// call throws (an empty callable) or is dropped unrun with the loop.
TEST_F(Invokable, CopyIsReleasedWhenAnEmptyCallableThrows) {
  const bool tracked = ArraysAreTracked();
  std::vector<uint8_t> buffer(kTrackedLength, 1);
  Start();
  invokable->Invoke(nullptr, 0, buffer.data(), kTrackedLength);
  // The standard libraries word bad_function_call's what() differently.
  ASSERT_TRUE(kq_test::WaitForLogText(std::string("thread exception ") +
                                      std::bad_function_call().what()));
  if (tracked) {
    EXPECT_EQ(g_tracked_made.load(), 1);
    EXPECT_EQ(g_tracked_live.load(), 0);
  }
  // The loop runs on after the error.
  Notification after;
  invokable->InvokePtr(
      [&](uint32_t, void*) {
        after.Notify();
        return 0;
      },
      0, nullptr);
  EXPECT_TRUE(after.WaitFor());
}

TEST_F(Invokable, CopyAndCallableAreReleasedWhenTheLoopDropsTheCall) {
  const bool tracked = ArraysAreTracked();
  std::vector<uint8_t> buffer(kTrackedLength, 2);
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  std::atomic<bool> ran{false};
  // Queued behind the quit job: the loop stops before reaching it.
  executor->Quit();
  invokable->Invoke(
      [&ran, sentinel](uint32_t, const void*, uint32_t) {
        ran = true;
        return 0;
      },
      0, buffer.data(), kTrackedLength);
  sentinel.reset();
  Start();
  Stop();
  if (tracked) {
    EXPECT_EQ(g_tracked_live.load(), 1) << "still queued in the stopped loop";
  }
  invokable.reset();
  executor.reset();  // destroys the loop and the call still in it
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(watch.expired());
  if (tracked) {
    EXPECT_EQ(g_tracked_live.load(), 0);
  }
}

// Many threads post through one invokable at once: every call arrives once,
// and each thread's calls arrive in its own posting order.
TEST(InvokableConcurrency, ManyThreadsPostingLoseNoCallAndDuplicateNone) {
  kq_test::SetLogEcho(false);
  constexpr int kThreads = 8;
  constexpr uint32_t kCallsPerThread = 5000;
  auto executor = std::make_shared<TestExecutor>("invokable-stress");
  kq_invokable invokable(executor);

  // Touched only on the executor's thread; read after `arrived` synchronises.
  std::array<uint32_t, kThreads> next_seq{};
  std::atomic<int> faults{0};
  Counter arrived;
  std::array<int, kThreads> tags{};

  auto check = [&](uint32_t thread, uint32_t seq) {
    if (thread >= kThreads || next_seq[thread] != seq) {
      ++faults;
    } else {
      ++next_seq[thread];
    }
    arrived.Add();
  };

  executor->Run();
  Notification go;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      go.WaitFor();
      for (uint32_t seq = 0; seq < kCallsPerThread; ++seq) {
        if (seq % 2 == 0) {
          const uint32_t record[2] = {static_cast<uint32_t>(t), seq};
          invokable.Invoke(
              [&](uint32_t value, const void* data, uint32_t length) {
                uint32_t copy[2] = {~0u, ~0u};
                if (length == sizeof copy) std::memcpy(copy, data, length);
                check(copy[0], value == copy[1] ? copy[1] : ~0u);
                return 0;
              },
              seq, record, sizeof record);
        } else {
          invokable.InvokePtr(
              [&](uint32_t value, void* data) {
                check(static_cast<uint32_t>(static_cast<int*>(data) -
                                            tags.data()),
                      value);
                return 0;
              },
              seq, &tags[static_cast<std::size_t>(t)]);
        }
      }
    });
  }
  go.Notify();
  for (std::thread& poster : posters) poster.join();

  const int total = kThreads * static_cast<int>(kCallsPerThread);
  EXPECT_TRUE(arrived.WaitFor(total, std::chrono::seconds(30)));
  executor->Quit();
  ASSERT_TRUE(executor->exited.WaitFor(std::chrono::seconds(30)));
  executor->Join();
  EXPECT_EQ(arrived.Value(), total);
  EXPECT_EQ(faults.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_seq[t], kCallsPerThread);
}

}  // namespace
