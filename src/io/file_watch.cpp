// SPDX-License-Identifier: MIT
// kq_file_watch: inotify on the file's folder, filtered by name, with a
// settle timer that folds a burst of events into one call.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "executor/loop_handle.h"
#include "foundation/deadline.h"
#include "foundation/log_macros.h"
#include "io/descriptors.h"
#include "kq_osal/watch.h"

namespace kq {
namespace osal {

namespace {

constexpr uint32_t kFolderEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The bits that one inotify event about the watched name stands for.
unsigned EventsOf(uint32_t mask) {
  unsigned events = 0;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
    events |= FILE_WATCH_CHANGED;
  }
  if (mask & IN_CREATE) events |= FILE_WATCH_CREATED;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) events |= FILE_WATCH_DELETED;
  if (mask & IN_MOVED_TO) events |= FILE_WATCH_REPLACED;
  return events;
}

}  // namespace

class __attribute__((visibility("hidden")))
kq_file_watch::kq_file_watch_ctx final : public kq_loop_handle {
 public:
  kq_file_watch_ctx(kq_executor& owner, int inotify, std::string watched_path,
                    std::string file_name, std::chrono::milliseconds period,
                    std::function<void(unsigned)> on_change)
      : kq_loop_handle(owner),
        fd(inotify),
        path(std::move(watched_path)),
        name(std::move(file_name)),
        settle(period),
        callback(std::move(on_change)) {}

  ~kq_file_watch_ctx() override {
    if (fd >= 0) close(fd);  // never handed to the loop
  }

  // The start job, on the executor's thread.
  void Begin() {
    if (Stopped()) return;
    asio::io_context& io = Executor().GetIoContext();
    try {
      descriptor.reset(new kq_descriptor(io, fd));
    } catch (const std::system_error& e) {
      KQ_LOG_ERROR_AS("Start", "Watch of %s failed: %s", path.c_str(),
                      e.what());
      return;
    }
    fd = -1;  // the descriptor closes it
    settle_deadline.emplace(io);
    Attach();
    WaitForEvents();
  }

  names Names() const override {
    return {"a step of a file watch", "the callback of a file watch"};
  }

  void Release() override {
    descriptor.reset();
    CancelDeadline(settle_deadline);
  }
  bool HoldsLoopObjects() const override { return settle_deadline.has_value(); }

  void WaitForEvents() {
    descriptor->async_wait(kq_descriptor::wait_read,
                           CompletionOf(&kq_file_watch_ctx::OnReadable));
  }

  void OnReadable(const std::error_code& error) {
    if (error || Stopped()) return;
    Collect();
    if (seen != 0 && !settling) {
      if (settle.count() == 0) {
        Report();
      } else {
        settling = true;
        settle_deadline->ArmAfter(settle, [self = Self<kq_file_watch_ctx>()](
                                              const kq_deadline::wake& wake) {
          if (wake.expired() && !self->Released()) self->Report();
        });
      }
    }
    // After the folder went, inotify has nothing more to say.
    if (descriptor && !folder_gone) WaitForEvents();
  }

  // Reads every queued event and adds the watched name's to seen.
  void Collect() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got =
          read(descriptor->native_handle(), buffer, sizeof buffer);
      if (got <= 0) return;  // EAGAIN: all read
      for (ssize_t at = 0; at < got;) {
        // Each record starts on inotify_event's alignment (the buffer's, and
        // the kernel pads the names).
        const inotify_event* event = static_cast<const inotify_event*>(
            static_cast<const void*>(buffer + at));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          seen |= FILE_WATCH_CHANGED;  // events were lost: say something
        } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          if (!folder_gone) seen |= FILE_WATCH_DELETED;
          folder_gone = true;
        } else if (event->len > 0 && name == event->name) {
          seen |= EventsOf(event->mask);
        }
      }
    }
  }

  void Report() {
    settling = false;
    const unsigned events = seen;
    seen = 0;
    if (events == 0) return;
    CallUser([this, events] { callback(events); });
  }

  int fd;  // inotify, until the start job hands it to descriptor
  const std::string path;
  const std::string name;
  const std::chrono::milliseconds settle;
  const std::function<void(unsigned)> callback;
  // The executor's thread only.
  std::unique_ptr<kq_descriptor> descriptor;
  std::optional<kq_deadline> settle_deadline;
  unsigned seen = 0;
  bool settling = false;
  bool folder_gone = false;
};

kq_file_watch::kq_file_watch() = default;

kq_file_watch::~kq_file_watch() { Stop(); }

int kq_file_watch::Start(kq_executor& executor, const std::string& path,
                         std::chrono::milliseconds settle,
                         std::function<void(unsigned events)> callback) {
  if (settle.count() < 0 || !callback) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  if (context_) {
    KQ_LOG_ERROR("Watch refused: already watching %s", context_->path.c_str());
    return -1;
  }
  const std::string::size_type slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    KQ_LOG_ERROR("Watch refused: %s names no file", path.c_str());
    return -1;
  }
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, folder.c_str(), kFolderEvents) < 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    KQ_LOG_ERROR("Watch refused: folder %s: %s", folder.c_str(),
                 std::strerror(error));
    return -1;
  }
  auto ctx = std::make_shared<kq_file_watch_ctx>(
      executor, fd, path, std::move(name), settle, std::move(callback));
  // Set before the start is queued: the callback may stop the watch. Queued
  // also on the loop's thread.
  context_ = ctx;
  if (ctx->QueueStep(&kq_file_watch_ctx::Begin)) return 0;
  context_.reset();
  return -1;
}

int kq_file_watch::Start(const std::shared_ptr<kq_executor>& executor,
                         const std::string& path,
                         std::chrono::milliseconds settle,
                         std::function<void(unsigned events)> callback) {
  kq_executor* const target = TargetOrRefuse(executor, "Start");
  return target ? Start(*target, path, settle, std::move(callback)) : -1;
}

void kq_file_watch::Stop() { StopHandle(context_); }

bool kq_file_watch::IsWatching() const { return context_ != nullptr; }

}  // namespace osal
}  // namespace kq
