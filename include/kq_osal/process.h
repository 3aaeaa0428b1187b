// SPDX-License-Identifier: MIT
/// @file
/// Running shell commands: ExecProc() hands a command line to /bin/sh
/// unchanged (running it is the point) and blocks until it has exited.
/// The first form returns the system() status; the other two capture the
/// command's standard output as one string or as pieces of at most 1023
/// bytes (fgets() pieces: a byte 0 in the output ends its piece's text).
/// The capturing forms clear their output first and return 0 once the
/// command was started, -1 when it could not be started; the command's exit
/// status and standard error are not reported. They close the pipe and wait
/// for the command on every way out.
///
/// Thread safety: any thread may call them; the caller blocks while the
/// command runs (on an executor's thread, that stalls its loop).
#ifndef KQ_OSAL_PROCESS_H
#define KQ_OSAL_PROCESS_H

#include <string>
#include <vector>

#include "kq_osal/export.h"

namespace kq {
namespace proc {

/// system(@p command), its wait status unchanged (exit code 3 gives 768);
/// a null @p command asks, as system() does, whether a shell exists.
KQ_OSAL_API int ExecProc(const char* command);
/// Runs @p command and stores its output in @p output, each piece read
/// followed by one extra line feed (so "a\n" gives "a\n\n").
/// Logs at level 300: "Invalid param" for a null @p command (-1),
/// "popen failed, errno %d" (-1), and "exception %s" for an error raised while
/// collecting, after which @p output stays empty (0 once started, else -1).
KQ_OSAL_API int ExecProc(const char* command, std::string& output);
/// Runs @p command and stores each piece of its output, line feed included,
/// as one element of @p lines. Logs and refuses as the form above; after an
/// error raised while collecting, @p lines keeps the pieces stored so far.
KQ_OSAL_API int ExecProc(const char* command, std::vector<std::string>& lines);

}  // namespace proc
}  // namespace kq

#endif  // KQ_OSAL_PROCESS_H
