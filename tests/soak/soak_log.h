// SPDX-License-Identifier: MIT
// The soak's own log sink (x_log_entry): it counts every line of the
// library by message, sorts the level 300 lines that the soak provokes on
// purpose into the tallies they are checked against, and reports every other
// level 300 line as a finding at once.
#ifndef KQ_OSAL_TESTS_SOAK_SOAK_LOG_H
#define KQ_OSAL_TESTS_SOAK_SOAK_LOG_H

#include <cstdint>
#include <map>
#include <string>

namespace kq_soak {

// What the lines said about one executor (by its name).
struct NamedLines {
  uint64_t unrun_lines = 0;     // "<name> destroyed <n> queued jobs unrun"
  uint64_t unrun_jobs = 0;      // the sum of their <n>
  uint64_t post_refused = 0;    // "Post refused: <name> has stopped"
  uint64_t call_refused = 0;    // "Call refused: <name> has stopped"
  uint64_t submit_stopped = 0;  // "Submit refused: <name> has stopped"
  uint64_t queue_full = 0;      // "Submit refused: the queue of <name> is full"
  uint64_t deadlock = 0;        // "<name> (<tid>) DEAD LOCK ABORT ==> <r>"
  uint64_t running =
      0;  // "<name> (<tid>) is running <job> for <n> s", after it
};

// The provoked lines that carry no name.
struct PlainLines {
  uint64_t timer_not_found = 0;  // "timerId <id> not found"
  uint64_t stuck_reports = 0;    // "<worker> (<tid>) task running for ..."
  uint64_t stuck_running =
      0;  // "<worker> (<tid>) is running a task submitted at"
  uint64_t no_settimeout = 0;      // "<dev> does not take WDIOC_SETTIMEOUT ..."
  uint64_t thrown_on_purpose = 0;  // "thread exception <kDeliberateThrow>"
  uint64_t not_started = 0;        // "Process <name> not started: <reason>"
  uint64_t signal_reports = 0;  // "Signal <n> occurred and processed by user"
  uint64_t level300 = 0;
  uint64_t level400 = 0;
  uint64_t unexpected = 0;  // level 300 lines of no provoked kind
};

// The text of the exceptions that the soak's jobs throw on purpose.
extern const char kDeliberateThrow[];

// Takes what the lines said about @p name so far and forgets it.
NamedLines TakeNamedLines(const std::string& name);
// What the lines said about @p name so far.
NamedLines PeekNamedLines(const std::string& name);
PlainLines GetPlainLines();
// Lines by message (digits folded to N): "<level> <func>: <text>" -> count.
std::map<std::string, uint64_t> LinesByMessage();
// Echo every line to standard error as it comes.
void SetLogEcho(bool echo);

}  // namespace kq_soak

#endif  // KQ_OSAL_TESTS_SOAK_SOAK_LOG_H
