// SPDX-License-Identifier: MIT
/// @file
/// Watches on an executor: kq_fd_watch for a descriptor that the caller
/// owns (readable, writable, error), kq_file_watch for a file path
/// (changed, created, deleted, replaced by a rename). Callbacks run on the
/// executor's thread, as jobs of its loop.
///
/// Both are owned by the caller, are neither copied nor moved, and stop on
/// destruction. Start() takes the executor as a reference or as a
/// std::shared_ptr; either way a watch of an executor that a std::shared_ptr
/// owns may outlive it (Stop() and the destructor then do nothing; the
/// executor's end released the watch), while a watch of an executor that no
/// std::shared_ptr owns must be stopped before the executor goes. Start()
/// and Stop() may be called from any thread; Start() again after Stop()
/// begins a new watch. Once
/// Stop() has returned the callback is not running and is never called
/// again: from another thread, Stop() (and so the destructor) waits for a
/// call in progress to return, so do not stop a watch from a thread that
/// its callback waits for. Distinct watches may be used from any threads at
/// once; Start(), Stop() and the destructor of one watch from one thread at
/// a time. When the
/// executor's loop ends (Quit()) the watch goes quiet and releases what it
/// holds on the executor's thread, before OnThreadExit() runs.
#ifndef KQ_OSAL_WATCH_H
#define KQ_OSAL_WATCH_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kq_osal/executor.h"
#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// Readiness that a kq_fd_watch waits for and reports (bits).
enum FdWatchEvent : unsigned {
  FD_WATCH_READABLE = 1,  ///< data to read, or the peer has hung up
  FD_WATCH_WRITABLE = 2,  ///< room to write
  /// An error or hang-up on the descriptor, or priority data (POLLPRI, as a
  /// GPIO value file reports an edge). Reported with whatever else is
  /// ready, even when not asked for, as poll() does.
  FD_WATCH_ERROR = 4,
};

/// kq_fd_watch: calls back while a descriptor is ready, level-triggered as
/// poll() is: after each call the descriptor is looked at again, and the
/// callback comes again (as a new job, so other work runs in between) for
/// as long as it stays ready. Read or write in the callback, or stop the
/// watch; a descriptor that stays hung up keeps reporting it.
///
/// The descriptor stays the caller's: the watch never closes it. Close it
/// only once the executor has released it: Stop() on the executor's thread
/// releases it before returning; from another thread the release is queued
/// (the callback is not called any more meanwhile), so close the
/// descriptor after a job queued behind it, for instance once the future
/// of executor.Call([] {}) is ready, or after the executor's end.
class KQ_OSAL_API kq_fd_watch {
 public:
  kq_fd_watch();
  /// Stops the watch (see Stop()).
  ~kq_fd_watch();
  kq_fd_watch(const kq_fd_watch&) = delete;
  kq_fd_watch& operator=(const kq_fd_watch&) = delete;

  /// Watches @p fd for the FdWatchEvent bits in @p events on @p executor;
  /// @p callback gets the bits that are ready. Returns 0; -1 with one level
  /// 300 line for a descriptor that is not open ("Watch refused: descriptor
  /// <fd> is not open"), a regular file or folder, which are always ready
  /// ("Watch refused: descriptor <fd> is a file"), no known bit in
  /// @p events or an empty callback ("Invalid param"), a watch already
  /// running ("Watch refused: already watching descriptor <fd>"), a
  /// descriptor that another watch on the same executor holds ("Watch
  /// refused: descriptor <fd> is watched already on <executor name>"; a
  /// dup() of it is another descriptor and may be watched, and so may the
  /// same one on another executor) and a stopped executor (Post()'s line).
  /// A watch holds its descriptor from its Start() until its Stop() has
  /// been processed (see the class comment) or the executor's loop has
  /// ended. Any thread; on the executor's own thread the descriptor is
  /// registered with the loop at once, so that the loop's refusal of it is
  /// the result (-1 with "Watch of descriptor <fd> failed: <reason>"),
  /// where from another thread that line is all that reports it.
  int Start(kq_executor& executor, int fd, unsigned events,
            std::function<void(unsigned ready)> callback);
  /// As above, with the executor held by @p executor (a null one: "Invalid
  /// param", level 300, and -1).
  int Start(const std::shared_ptr<kq_executor>& executor, int fd,
            unsigned events, std::function<void(unsigned ready)> callback);
  /// Ends the watch; see the class comment. Does nothing when not watching.
  void Stop();
  /// True from a successful Start() until Stop().
  bool IsWatching() const;

 private:
  class kq_fd_watch_ctx;
  std::shared_ptr<kq_fd_watch_ctx> context_;
};

/// What happened to a watched file during one settle period (bits).
enum FileWatchEvent : unsigned {
  FILE_WATCH_CHANGED = 1,  ///< written, or its attributes changed
  FILE_WATCH_CREATED = 2,  ///< a file of that name was created
  /// removed, renamed away, or its folder was removed or renamed (then
  /// nothing more is reported)
  FILE_WATCH_DELETED = 4,
  /// another file was renamed onto the name (how editors and package
  /// managers replace files)
  FILE_WATCH_REPLACED = 8,
};

/// kq_file_watch: reports changes of one file path. It watches the file's
/// folder (inotify) and filters by name, so it sees the file created,
/// deleted and replaced by a rename, not only written; a symbolic link is
/// watched as a name, not followed. Bursts are coalesced: the first event
/// after a quiet time starts a settle period, and at its end the callback
/// runs once with every FileWatchEvent bit seen during it. So a writer that
/// writes in many pieces is reported once (when the period outlasts its
/// writing) and at most one call comes per settle period. Each watch holds
/// one inotify instance (the system's limit, max_user_instances, is often
/// 128 per user).
class KQ_OSAL_API kq_file_watch {
 public:
  kq_file_watch();
  /// Stops the watch (see Stop()).
  ~kq_file_watch();
  kq_file_watch(const kq_file_watch&) = delete;
  kq_file_watch& operator=(const kq_file_watch&) = delete;

  /// Watches @p path (the file need not exist; its folder must) on
  /// @p executor; @p callback gets the FileWatchEvent bits of each settle
  /// period of @p settle (0: every batch of events read is reported at
  /// once). Returns 0; -1 with one level 300 line for a folder that does
  /// not exist or cannot be watched ("Watch refused: folder <dir>: <reason>"),
  /// an empty path or one naming a folder ("Watch refused: <path> names no
  /// file"), a negative settle period or an empty callback ("Invalid
  /// param"), a watch already running ("Watch refused: already watching
  /// <path>"), and a stopped executor (Post()'s line). Any thread.
  int Start(kq_executor& executor, const std::string& path,
            std::chrono::milliseconds settle,
            std::function<void(unsigned events)> callback);
  /// As above, with the executor held by @p executor (a null one: "Invalid
  /// param", level 300, and -1).
  int Start(const std::shared_ptr<kq_executor>& executor,
            const std::string& path, std::chrono::milliseconds settle,
            std::function<void(unsigned events)> callback);
  /// Ends the watch: the callback is not called any more, also not for a
  /// settle period already begun. Does nothing when not watching.
  void Stop();
  /// True from a successful Start() until Stop().
  bool IsWatching() const;

 private:
  class kq_file_watch_ctx;
  std::shared_ptr<kq_file_watch_ctx> context_;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_WATCH_H
