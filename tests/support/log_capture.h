// SPDX-License-Identifier: MIT
// A capturing x_log_entry for tests: every line the library writes is kept
// in memory (level, function name, line, text) and echoed to standard error,
// so that death tests and child processes can match it too.
#ifndef KQ_OSAL_TESTS_SUPPORT_LOG_CAPTURE_H
#define KQ_OSAL_TESTS_SUPPORT_LOG_CAPTURE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kq_test {

struct LogRecord {
  int level;
  std::string func;
  int line;
  std::string text;
};

// Everything logged since the last ClearLogs().
std::vector<LogRecord> Logs();
void ClearLogs();
// Turns the echo to standard error on or off (on by default).
void SetLogEcho(bool on);

// Number of records with this level and exactly this text.
std::size_t CountLogs(int level, const std::string& text);
// True when a record with this level, function name and exact text exists.
bool HasLog(int level, const std::string& func, const std::string& text);
// Waits until a record satisfies @p pred; false when the timeout passes.
bool WaitForLog(const std::function<bool(const LogRecord&)>& pred,
                std::chrono::milliseconds timeout);
// Waits for a record with exactly this text.
bool WaitForLogText(const std::string& text, std::chrono::milliseconds timeout =
                                                 std::chrono::seconds(10));

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_LOG_CAPTURE_H
