// SPDX-License-Identifier: MIT
/// @file
/// kq_async_process: a program run on an executor without blocking it.
///
/// Start() checks the request on the calling thread and queues the start on
/// the executor (called on the executor's own thread, it starts the child
/// at once, without the trip through the queue); from then on everything
/// happens on the executor's thread: the child is spawned (posix_spawn, so
/// it is safe in a threaded process),
/// its standard input is fed, its standard output and error are captured
/// or streamed line by line (or, when asked, discarded or inherited), a timeout
/// sends SIGTERM and, after a grace period, SIGKILL, and once the child has
/// exited and been reaped the completion runs once with the exit status (or the
/// terminating signal) and the output. The child gets none of the library's
/// descriptors (all are close-on-exec), runs in a process group of its own (the
/// timeout, Terminate() and the executor's end signal the whole group), starts
/// with an empty signal mask and SIGPIPE at its default action.
///
/// Output: a captured stream is read as it comes, a slice per turn of the
/// executor's loop: at most 16 reads of 4 KiB (64 KiB) and, with a line
/// callback, at most 256 lines; the lines of a read beyond that wait for
/// the next slice. The next slice is queued as a job behind the jobs and
/// completions (timer expiries among them) already waiting, so a child that
/// writes as fast as it is read delays them by one slice, not for as long
/// as it writes. Every byte
/// and every line comes once and in order. Once the child has been reaped,
/// what its pipes hold then is handed over (in slices too) and the
/// completion runs after the last line; a process that the child left
/// behind holding its output open is not waited for, and what it writes
/// after the reap is not read.
///
/// Reaping: a pidfd tells when the child has exited; where the kernel has
/// no pidfd_open() (before Linux 5.3) the executor polls waitpid(pid,
/// WNOHANG) on a timer that backs off from 1 ms to 50 ms, and at the end of
/// the output. Only the child's own pid is ever waited for, and no SIGCHLD
/// handler is installed: an application that hooks SIGCHLD keeps getting
/// it. An application that sets SIGCHLD to SIG_IGN (or reaps with
/// waitpid(-1)) takes the status away: the completion then reports
/// exit_status -1 and ECHILD in wait_error.
///
/// When the executor's loop ends (Quit()) before the completion has run, a
/// child still running gets SIGKILL to its process group and is reaped on
/// the executor's thread before OnThreadExit() runs; the completion is not
/// called (also when the child had ended and its last output was still
/// being handed over), and from Quit() on, output beyond the slice in
/// progress may not be handed over. A start queued on an executor that
/// never runs its loop again never spawns anything. When the library itself
/// ends the process (a hooked signal that OnSignal() leaves unhandled, the
/// deadlock watchdog's exit reaction, a worker pool's stuck-task reaction),
/// the process group of every child still running, on any executor, gets
/// SIGKILL before exit(); a process that ends otherwise (its own exit() from
/// main or elsewhere, a crash) leaves them running, with init as their
/// parent: leave that to the supervisor (a service manager kills the
/// service's whole group).
///
/// Start() takes the executor as a reference or as a std::shared_ptr; either
/// way a handle of an executor that a std::shared_ptr owns may outlive it
/// (Terminate() then does nothing: the executor's end killed the child),
/// while for an executor that no std::shared_ptr owns Terminate() may be
/// called only while it lives.
///
/// Thread safety: any thread may call Start(), Terminate() and GetPid().
/// The completion and the line callbacks run on the executor's thread.
#ifndef KQ_OSAL_ASYNC_PROCESS_H
#define KQ_OSAL_ASYNC_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kq_osal/executor.h"
#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// Where one of the child's output streams goes.
enum class kq_process_output {
  /// A pipe that the executor reads: kept in the result up to
  /// output_limit, or passed to the stream's line callback.
  capture,
  /// /dev/null: nothing is read, and the start needs no pipe (cheaper).
  discard,
  /// This process's own descriptor (1 or 2), as it is.
  inherit,
};

/// What to run and how. Only argv is required.
struct t_kq_process_options {
  /// The program and its arguments, passed to it as they are (no shell). A
  /// program name without '/' is looked up in the PATH of this process.
  /// With shell set: exactly one element, the command line for "/bin/sh -c".
  std::vector<std::string> argv;
  /// Runs argv[0] through "/bin/sh -c" instead.
  bool shell = false;
  /// The child's whole environment as "NAME=value" entries; absent: this
  /// process's environment.
  std::optional<std::vector<std::string>> environment;
  /// The child's working folder; empty: this process's.
  std::string working_dir;
  /// Written to the child's standard input, which then ends; empty: the
  /// child reads /dev/null.
  std::string input;
  /// Bytes of standard output and of standard error kept in the result,
  /// each; the rest is read and dropped, and the result says so.
  std::size_t output_limit = 64 * 1024;
  /// When set, standard output is not kept but passed here line by line,
  /// without the line feed, at most 256 lines per turn of the loop; a line
  /// longer than output_limit comes in pieces of output_limit bytes, a last
  /// line without a line feed comes at the end (before the completion).
  std::function<void(const std::string& line)> on_output_line;
  /// The same for standard error.
  std::function<void(const std::string& line)> on_error_line;
  /// Where standard output goes; unless captured, the result's output
  /// stays empty and on_output_line must be empty.
  kq_process_output output_to = kq_process_output::capture;
  /// The same for standard error (error, on_error_line).
  kq_process_output error_to = kq_process_output::capture;
  /// After this time the child's process group gets SIGTERM; zero: none.
  std::chrono::milliseconds timeout{0};
  /// Time between SIGTERM and SIGKILL, for the timeout and Terminate().
  std::chrono::milliseconds kill_grace{2000};
};

/// What the completion receives.
struct t_kq_process_result {
  /// The child's process id; 0 when it could not be started.
  pid_t pid = 0;
  /// 0, or the errno that kept the program from starting (ENOENT for a
  /// program that does not exist, EACCES, ENOTDIR for a bad working
  /// folder, EMFILE...). Where posix_spawn() cannot see a failed exec (a
  /// C library that spawns by fork(), or qemu-user emulation) such a child
  /// exits with status 127 instead.
  int start_error = 0;
  /// The exit code when the child exited; -1 otherwise.
  int exit_status = -1;
  /// The signal that ended the child; 0 when it exited.
  int term_signal = 0;
  /// 0, or the errno of the wait (ECHILD: someone else reaped the child).
  int wait_error = 0;
  /// The timeout passed and SIGTERM was sent.
  bool timed_out = false;
  /// Captured standard output (empty when it was streamed).
  std::string output;
  /// Captured standard error (empty when it was streamed).
  std::string error;
  /// More than output_limit bytes came on standard output; output holds the
  /// first.
  bool output_truncated = false;
  /// More than output_limit bytes came on standard error; error holds the
  /// first.
  bool error_truncated = false;
};

/// A started child process. Made by Start(), owned through std::shared_ptr
/// by the caller and by the executor's pending work: dropping the handle
/// does not stop the child.
class KQ_OSAL_API kq_async_process {
 public:
  /// What runs on the executor's thread once the child has ended.
  using Completion = std::function<void(const t_kq_process_result& result)>;

  /// Queues the start of @p options on @p executor, or starts the child at
  /// once on the executor's thread; @p done (may be empty) runs once on the
  /// executor's thread, as a job (never inside Start()), when the child has
  /// ended, or when it could not be started (start_error; logged "Process
  /// <name> not started: <reason>", level 300). Refused with null and one
  /// level 300 line: an empty argv or program name ("Process refused: no
  /// program"), a shell request whose argv does not hold one element
  /// ("Process refused: a shell command is one argument"), a line callback
  /// for a stream that is not captured ("Process refused: a line callback
  /// needs captured output"), and a stopped executor (Post()'s line). Any
  /// thread.
  static std::shared_ptr<kq_async_process> Start(kq_executor& executor,
                                                 t_kq_process_options options,
                                                 Completion done);
  /// As above, with the executor held by @p executor (a null one: "Invalid
  /// param", level 300, and null).
  static std::shared_ptr<kq_async_process> Start(
      const std::shared_ptr<kq_executor>& executor,
      t_kq_process_options options, Completion done);

  /// Ends the child as the timeout does: SIGTERM to its process group,
  /// SIGKILL after kill_grace. Posted to the executor (run at once on its
  /// thread); nothing happens once the child has been reaped. Any thread.
  void Terminate();

  /// The child's pid once spawned (already when Start() returns on the
  /// executor's thread); 0 before, and when it could not start.
  /// Stays set after the child was reaped (the pid may then be reused).
  pid_t GetPid() const;

  ~kq_async_process();
  kq_async_process(const kq_async_process&) = delete;
  kq_async_process& operator=(const kq_async_process&) = delete;

 private:
  class kq_async_process_ctx;
  kq_async_process() = default;

  // Shared with the executor's pending work, which keeps it while the child
  // runs; the handle only reads the pid and posts Terminate().
  std::shared_ptr<kq_async_process_ctx> context_;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_ASYNC_PROCESS_H
