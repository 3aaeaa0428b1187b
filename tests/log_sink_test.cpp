// SPDX-License-Identifier: MIT
// The stand-in sink of kq::log: one whole line per call on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "support/child_process.h"

namespace {

// "2026-12-20 23:59:01.123 ERROR  [4711] Func:42 message"
const std::regex kLine(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (ERROR |NOTICE) \[(\d+)\] (\S+):(\d+) (.*)$)");

// getline drops the line feed and a final one opens no further element, so "a\nb\n" gives {"a",
// "b"} and the size counts the lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(StandInSink, WritesTimestampLevelThreadFunctionLineAndMessage) {
  // The sink writes to standard error, so the calls run in a child whose output comes back as
  // text; the checks on that text are made here in the parent.
  const auto result = kq_test::RunInChild(
      [] {
        x_log_entry(KQ_LOG_LEVEL_ERROR, "Invoke", 42, "value %d %s", 7,
                    "seven");
        x_log_entry(KQ_LOG_LEVEL_NOTICE, "~kq_executor", 7, "%s",
                    "YOU MUST CALL QUIT");
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(result.exited) << result.output;
  const auto lines = Lines(result.output);
  ASSERT_EQ(lines.size(), 2u) << result.output;
  // The matches point into the string that was searched, so lines must stay alive and unchanged as
  // long as m is read.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  // The level field is six characters wide; the shorter ERROR carries a trailing space, which
  // belongs to the group.
  EXPECT_EQ(m[1], "ERROR ");
  // The thread id differs from run to run, so only its form and sign can be checked.
  EXPECT_GT(std::stol(m[2]), 0);
  EXPECT_EQ(m[3], "Invoke");
  EXPECT_EQ(m[4], "42");
  EXPECT_EQ(m[5], "value 7 seven");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[1], "NOTICE");
  EXPECT_EQ(m[3], "~kq_executor");
  EXPECT_EQ(m[5], "YOU MUST CALL QUIT");
}

// The line must be out by the time the call returns: exit() follows some
// messages at once, and _exit() skips every stdio flush.
TEST(StandInSink, LineIsOutBeforeTheProcessEnds) {
  const auto result = kq_test::RunInChild(
      [] {
        x_log_entry(KQ_LOG_LEVEL_NOTICE, "operator()", 1,
                    "Signal %d occurred - Quit Process", 15);
        _exit(15);
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_status, 15);
  // The search text ends in a line feed, so a message that came out without its end would not be
  // found.
  EXPECT_NE(
      result.output.find("operator():1 Signal 15 occurred - Quit Process\n"),
      std::string::npos)
      << result.output;
}

TEST(StandInSink, LongMessagesAreWrittenWhole) {
  // The message is 5000 + 4 = 5004 characters long. The "|end" after the x's shows that the tail
  // was kept, and the count of one line that the text was not split.
  const std::string text(5000, 'x');
  const auto result = kq_test::RunInChild(
      [&] { x_log_entry(KQ_LOG_LEVEL_ERROR, "f", 1, "%s|end", text.c_str()); },
      std::chrono::seconds(20));
  ASSERT_TRUE(result.exited);
  const auto lines = Lines(result.output);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine));
  EXPECT_EQ(m[5], text + "|end");
}

TEST(StandInSinkConcurrency, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 400;
  const auto result = kq_test::RunInChild(
      [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([t] {
            // Length and letter both depend on the thread: 50 times 'a' for t = 0, 330 times 'h'
            // for t = 7. A piece of another thread's line inside this one therefore changes the
            // body.
            const std::string pad(static_cast<size_t>(50 + t * 40),
                                  static_cast<char>('a' + t));
            for (int i = 0; i < kLinesPerThread; ++i) {
              x_log_entry(KQ_LOG_LEVEL_ERROR, "worker", t, "%d:%d:%s", t, i,
                          pad.c_str());
            }
          });
        }
        // Joined before the child's function ends, as destroying a joinable std::thread terminates
        // the process.
        for (auto& th : threads) th.join();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(result.exited);
  const auto lines = Lines(result.output);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  // next[t] is the number the next line of thread t must carry. Lines of different threads may
  // come in any order, but each thread's own must count up from 0; with the total of 3200 this
  // rules out lost and doubled lines.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const std::string body = m[5];
    const int t = std::stoi(body.substr(0, body.find(':')));
    // The range is checked before t is used as an index into next.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const std::string expected = std::to_string(t) + ":" +
                                 std::to_string(next[t]) + ":" +
                                 std::string(static_cast<size_t>(50 + t * 40),
                                             static_cast<char>('a' + t));
    ASSERT_EQ(body, expected);
    ++next[t];
  }
}
