// SPDX-License-Identifier: MIT
#include "kq_osal/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/failing_new.h"
#include "support/log_capture.h"

namespace {

using kq::proc::ExecProc;
using Lines = std::vector<std::string>;

// The cases below expect long lines cut into pieces of at most 1023 characters; kPiece is one such
// full piece.
const std::string kLong(2000, 'x');
const std::string kPiece(1023, 'x');

// Prints n letters x and a line feed.
std::string PrintX(int n) {
  // The shell receives '\0', which tr reads as the zero byte, so the n zero bytes from head become
  // n x's. PrintX(3) prints "xxx" and a line feed.
  return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; echo";
}

TEST(ExecProc, CapturesPiecesWithTheirLineFeedRules) {
  // A line feed counts towards the 1023 characters. PrintX(2000) gives 1023 x's, then 977 x's with
  // the line feed; PrintX(1023) leaves the line feed as a piece of its own; PrintX(1022) fits in
  // one. The string form adds its own line feed to each, so a lone "\n" becomes two.
  const struct {
    std::string command;
    std::string text;  // string form: an extra line feed after every piece
    Lines lines;       // vector form: every piece as read
  } cases[] = {
      {"printf 'a\\nb\\n'", "a\n\nb\n\n", {"a\n", "b\n"}},
      {"true", "", {}},
      {"exit 3", "", {}},  // the exit status is not reported
      {"printf 'no line feed'", "no line feed\n", {"no line feed"}},
      {"printf '\\n\\n'", "\n\n\n\n", {"\n", "\n"}},
      {"echo out; echo err >&2", "out\n\n", {"out\n"}},  // stderr not captured
      {"kq_osal_no_such_command_7", "", {}},  // the shell itself started
      {PrintX(2000),
       kPiece + "\n" + kLong.substr(1023) + "\n\n",
       {kPiece, kLong.substr(1023) + "\n"}},
      {PrintX(1023), kPiece + "\n\n\n", {kPiece, "\n"}},
      {PrintX(1022),
       std::string(1022, 'x') + "\n\n",
       {std::string(1022, 'x') + "\n"}},  // exactly one full piece
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 60));
    // Both outputs start filled, so the cases with no output show that the call clears them.
    std::string text = "stale output";
    EXPECT_EQ(ExecProc(c.command.c_str(), text), 0);
    EXPECT_EQ(text, c.text);
    Lines lines = {"stale", "elements"};
    EXPECT_EQ(ExecProc(c.command.c_str(), lines), 0);
    EXPECT_EQ(lines, c.lines);
  }
  // A non-zero exit status or an unknown command is no error for these forms, so nothing may have
  // been logged.
  EXPECT_TRUE(kq_test::Logs().empty());
}

TEST(ExecProc, FirstFormReturnsTheWaitStatus) {
  EXPECT_EQ(ExecProc("true"), 0);
  // A wait status holds the exit code in its second byte: 3 * 256 = 768.
  EXPECT_EQ(ExecProc("exit 3"), 768);
  // Here $$ is the shell's own process id. Death by a signal puts the signal number in the low
  // bits, so the status equals SIGKILL itself.
  EXPECT_EQ(ExecProc("kill -9 $$"), SIGKILL);  // killed, not exited
  // A null command asks whether a shell exists, as system() does.
  EXPECT_NE(ExecProc(static_cast<const char*>(nullptr)), 0);
}

TEST(ExecProc, NullCommandIsRefusedByTheCapturingForms) {
  // A refused call still empties the output, and each of the two forms logs one line.
  std::string text = "stale";
  EXPECT_EQ(ExecProc(nullptr, text), -1);
  EXPECT_EQ(text, "");
  Lines lines = {"stale"};
  EXPECT_EQ(ExecProc(nullptr, lines), -1);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(kq_test::CountLogs(300, "Invalid param"), 2u);
  EXPECT_TRUE(kq_test::HasLog(300, "ExecProc", "Invalid param"));
  EXPECT_EQ(kq_test::Logs().size(), 2u);
}

TEST(ExecProc, CommandThatCannotBeStartedGivesMinusOneAndEmptyOutput) {
  // Done in a child because the lowered limit would stay in force for the rest of the test
  // process.
  const auto result = kq_test::RunInChild(
      [] {
        // No descriptor left for the pipe.
        rlimit none{0, 0};
        // Reads the present limits so that only the soft one changes and the hard one is passed
        // back as it was.
        getrlimit(RLIMIT_NOFILE, &none);
        none.rlim_cur = 0;
        KQ_CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &none) == 0);
        std::string text = "stale";
        KQ_CHILD_CHECK(ExecProc("echo hi", text) == -1);
        KQ_CHILD_CHECK(text.empty());
        Lines lines = {"stale"};
        KQ_CHILD_CHECK(ExecProc("echo hi", lines) == -1);
        KQ_CHILD_CHECK(lines.empty());
        KQ_CHILD_CHECK(kq_test::Logs().size() == 2);
        for (const auto& log : kq_test::Logs()) {
          KQ_CHILD_CHECK(log.level == 300 && log.func == "ExecProc");
        }
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
}

// True when this process has no child left, running or unreaped.
bool NoChildLeft() {
  int status = 0;
  // With WNOHANG a running child gives 0 and an ended one its process id; only -1 with ECHILD
  // means there is none. An ended child found here is reaped by the call.
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A short line, a line long enough to need a large allocation, then a pause
// that keeps the command alive after the reader has stopped.
const char kFailingCommand[] =
    "printf 'a\\n'; head -c 2000 /dev/zero | tr '\\0' x; echo; sleep 0.3";

TEST(ExecProc, StringFormLogsAnErrorWhileReadingAndStillWaits) {
  std::string text = "stale";
  kq_test::FailNextAllocationFrom(500);
  // The result goes into a variable so that the allocation setting is back at 0 before the checks
  // below allocate anything themselves.
  const int result = ExecProc(kFailingCommand, text);
  kq_test::FailNextAllocationFrom(0);
  EXPECT_EQ(result, 0);  // the command had been started
  // "a\n" had been read before the failure, yet the string form gives back nothing, unlike the
  // vector form in the next test.
  EXPECT_EQ(text, "");
  // The command sleeps 0.3 s after its output, so a call that returned without waiting would leave
  // a child to be found here.
  EXPECT_TRUE(NoChildLeft()) << "the command was not waited for";
  EXPECT_TRUE(kq_test::HasLog(300, "ExecProc", "exception std::bad_alloc"));
  EXPECT_EQ(kq_test::Logs().size(), 1u);
}

TEST(ExecProc, VectorFormKeepsWhatItReadBeforeAnErrorAndStillWaits) {
  Lines lines = {"stale"};
  kq_test::FailNextAllocationFrom(500);
  const int result = ExecProc(kFailingCommand, lines);
  kq_test::FailNextAllocationFrom(0);
  EXPECT_EQ(result, 0);
  // The failure hits the long second line; the first piece is already in the vector and stays,
  // while the stale element is gone.
  EXPECT_EQ(lines, Lines{"a\n"});
  EXPECT_TRUE(NoChildLeft()) << "the command was not waited for";
  EXPECT_TRUE(kq_test::HasLog(300, "ExecProc", "exception std::bad_alloc"));
  EXPECT_EQ(kq_test::Logs().size(), 1u);
}

TEST(ExecProc, ReturnsOnlyAfterTheCommandExited) {
  // The process id keeps test processes running side by side from sharing a marker.
  const std::string marker =
      testing::TempDir() + "kq_osal_exec_marker_" + std::to_string(getpid());
  // A marker left from an earlier run would let the check below pass without any waiting.
  std::remove(marker.c_str());
  // The command closes its output first, then lives on for a moment.
  const std::string command = "exec >&-; sleep 0.2; touch " + marker;
  std::string text;
  ASSERT_EQ(ExecProc(command.c_str(), text), 0);
  // The reader sees the end of the output at once, but the marker appears about 0.2 s later. A
  // call that returned at the end of the output would find no file.
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  // Removed again so that the vector form is judged by its own marker.
  std::remove(marker.c_str());
  Lines lines;
  ASSERT_EQ(ExecProc(command.c_str(), lines), 0);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  std::remove(marker.c_str());
  EXPECT_TRUE(NoChildLeft());
}

TEST(ExecProcConcurrency, CallsFromManyThreadsKeepTheirOwnOutput) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kThreads; ++i) {
    // The async policy forces a thread per call; a deferred one would run only in get(), and
    // wait_for() below would not report ready.
    done.push_back(std::async(std::launch::async, [i] {
      const std::string word = "thread" + std::to_string(i);
      const std::string command = "echo " + word + "; echo " + word;
      for (int round = 0; round < kRounds; ++round) {
        Lines lines;
        std::string text;
        // Each thread echoes its own word twice, so output from another call would not match. For
        // thread 0 the string form is "thread0\n\nthread0\n\n", with the added line feed after
        // each piece.
        if (ExecProc(command.c_str(), lines) != 0 ||
            lines != Lines{word + "\n", word + "\n"}) {
          return false;
        }
        if (ExecProc(command.c_str(), text) != 0 ||
            text != word + "\n\n" + word + "\n\n") {
          return false;
        }
      }
      return true;
    }));
  }
  for (auto& d : done) {
    // Leaving the test here still waits for the calls, because a future from std::async blocks in
    // its destructor until its thread has finished.
    ASSERT_EQ(d.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    EXPECT_TRUE(d.get());
  }
}

}  // namespace
