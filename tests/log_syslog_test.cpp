// SPDX-License-Identifier: MIT
// The syslog sink of kq::log_syslog. This program defines syslog() itself
// (and the variants a fortified build calls), which take precedence over the
// C library's, so every line is captured here and nothing reaches the
// machine's log.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"

namespace {

struct Captured {
  int priority;
  std::string text;
};

// Guards g_captured, which the concurrent test fills from eight threads at once.
std::mutex g_mutex;
std::vector<Captured> g_captured;

// Formats like the real syslog(3): the format comes from the sink under test.
__attribute__((format(printf, 2, 0))) void Capture(int priority,
                                                   const char* fmt,
                                                   va_list args) {
  // Longer text would be cut here, so a test message has to stay below 8192 characters; the
  // longest one has 3011. The formatting is done before the lock is taken.
  char buf[8192];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_captured.push_back(Captured{priority, buf});
}

// Hands over what was captured and leaves the list empty. The tests call it first to drop earlier
// lines, then again after logging, so the result holds just their own.
std::vector<Captured> TakeCaptured() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Captured> out;
  out.swap(g_captured);
  return out;
}

}  // namespace

extern "C" {
// C linkage gives these definitions the plain symbol names that the sink's calls are linked
// against. Each one only passes its arguments on to Capture().
void syslog(int priority, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Capture(priority, fmt, args);
  va_end(args);
}
void vsyslog(int priority, const char* fmt, va_list args) {
  Capture(priority, fmt, args);
}
// The unnamed int is the check flag that fortified calls add before the format; it is ignored, and
// the format attribute counts one parameter further.
__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int,
                                                        const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Capture(priority, fmt, args);
  va_end(args);
}
__attribute__((format(printf, 3, 0))) void __vsyslog_chk(int priority, int,
                                                         const char* fmt,
                                                         va_list args) {
  Capture(priority, fmt, args);
}
}

namespace {

TEST(SyslogSink, LevelBecomesPriorityAndFunctionAndLineLeadTheText) {
  TakeCaptured();
  struct Case {
    KQ_LOG_SEVERITY_LEVEL level;
    const char* func;
    int line;
    int priority;
    const char* text;
  };
  // The rows also fix the fallbacks: a null function name is written as "?", and the level given
  // as a bare number is expected with the priority of a notice.
  const Case cases[] = {
      {KQ_LOG_LEVEL_ERROR, "Invoke", 42, LOG_ERR, "Invoke:42 value 7 seven"},
      {KQ_LOG_LEVEL_NOTICE, "~kq_executor", 7, LOG_NOTICE,
       "~kq_executor:7 value 7 seven"},
      {KQ_LOG_LEVEL_ERROR, nullptr, 1, LOG_ERR, "?:1 value 7 seven"},
      {static_cast<KQ_LOG_SEVERITY_LEVEL>(500), "operator()", 3, LOG_NOTICE,
       "operator():3 value 7 seven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    x_log_entry(c.level, c.func, c.line, "value %d %s", 7, "seven");
    const std::vector<Captured> got = TakeCaptured();
    // Taken after each call, so exactly one entry means one syslog() call per log entry.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].priority, c.priority);
    EXPECT_EQ(got[0].text, c.text);
  }
}

TEST(SyslogSink, PercentInAMessageIsNotReadAsAFormat) {
  TakeCaptured();
  // Capture() expands the format it gets, as syslog() does. A sink that passed its finished text
  // as the format would have this %s and %n interpreted, and the text would differ.
  x_log_entry(KQ_LOG_LEVEL_ERROR, "DoCheck", 9, "%s", "100% %s %n done");
  const std::vector<Captured> got = TakeCaptured();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "DoCheck:9 100% %s %n done");
}

TEST(SyslogSink, LongMessageIsPassedWhole) {
  TakeCaptured();
  const std::string long_text(3000, 'x');
  x_log_entry(KQ_LOG_LEVEL_NOTICE, "Start", 120, "%s!", long_text.c_str());
  const std::vector<Captured> got = TakeCaptured();
  ASSERT_EQ(got.size(), 1u);
  // The prefix of 10 characters, 3000 x's and the "!" must all arrive in a single entry.
  EXPECT_EQ(got[0].text, "Start:120 " + long_text + "!");
}

TEST(SyslogSink, ConcurrentCallsEachGiveOneWholeLine) {
  TakeCaptured();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        x_log_entry(KQ_LOG_LEVEL_ERROR, "Worker", t, "thread %d line %d", t, i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<Captured> got = TakeCaptured();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  // The entry number expected next from each thread; the threads may mix with each other in any
  // order.
  std::vector<int> next(kThreads, 0);
  for (const Captured& c : got) {
    // The thread number is sent twice, as the line argument and inside the message. If both agree,
    // prefix and text come from the same call.
    int t = -1, t2 = -1, i = -1;
    ASSERT_EQ(
        std::sscanf(c.text.c_str(), "Worker:%d thread %d line %d", &t, &t2, &i),
        3)
        << c.text;
    ASSERT_EQ(t, t2);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // The increment happens even when the comparison fails, so the check goes on through all
    // entries.
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
  }
}

}  // namespace
