// SPDX-License-Identifier: MIT
// kq_fd_watch: level-triggered readiness of a caller's descriptor.
//
// Asio's descriptor waits are edge-triggered: a readiness edge that comes
// while no wait is pending is lost, and a wait started while the
// descriptor is still ready does not complete. So each completion looks at
// the descriptor with poll() before the callback (which bits are ready,
// errors included) and after it: still ready, the next round is queued as a
// job; no longer ready, the waits are started again at once, in the same
// job, before the loop can collect another edge.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "executor/loop_handle.h"
#include "foundation/assert.h"
#include "foundation/log_macros.h"
#include "io/descriptors.h"
#include "kq_osal/watch.h"

namespace kq {
namespace osal {

namespace {

constexpr unsigned kKnownEvents =
    FD_WATCH_READABLE | FD_WATCH_WRITABLE | FD_WATCH_ERROR;

// The waits: one per kind.
constexpr int kWaitKinds = 3;
constexpr kq_descriptor::wait_type kWaitTypes[kWaitKinds] = {
    kq_descriptor::wait_read, kq_descriptor::wait_write,
    kq_descriptor::wait_error};
constexpr unsigned kWaitEvents[kWaitKinds] = {
    FD_WATCH_READABLE, FD_WATCH_WRITABLE, FD_WATCH_ERROR};

}  // namespace

class __attribute__((visibility("hidden"))) kq_fd_watch::kq_fd_watch_ctx final
    : public kq_loop_handle {
 public:
  kq_fd_watch_ctx(kq_executor& owner, kq_watched_descriptors& claims_of_loop,
                  int watched, unsigned wanted,
                  std::function<void(unsigned)> on_ready)
      : kq_loop_handle(owner),
        claims(claims_of_loop),
        fd(watched),
        events(wanted),
        callback(std::move(on_ready)) {}

  // The start, on the executor's thread: false when the loop's reactor
  // refuses the descriptor.
  bool Begin() {
    if (Stopped()) return true;
    try {
      descriptor.reset(new kq_descriptor(Executor().GetIoContext(), fd));
    } catch (const std::system_error& e) {
      KQ_LOG_ERROR_AS("Start", "Watch of descriptor %d failed: %s", fd,
                      e.what());
      claims.Release(fd, this);
      return false;
    }
    Attach();
    Arm();
    return true;
  }

  names Names() const override {
    return {"a step of a descriptor watch",
            "the callback of the watch of descriptor"};
  }
  uint32_t Number() const override { return static_cast<uint32_t>(fd); }

  // Releases the descriptor (never closes it) and its claim; pending waits
  // complete as aborted and find the handle released.
  void Release() override {
    claims.Release(fd, this);
    if (!descriptor) return;
    descriptor->release();
    descriptor.reset();
  }

  void OnReadable(const std::error_code& error) { OnWait(0, error); }
  void OnWritable(const std::error_code& error) { OnWait(1, error); }
  void OnFailed(const std::error_code& error) { OnWait(2, error); }

  void OnWait(int kind, const std::error_code& error) {
    pending[kind] = false;
    if (error || Stopped()) return;
    Dispatch();
  }

  // The next round of a descriptor that stayed ready after its callback.
  void Recheck() {
    if (Released() || Stopped()) return;
    PublishCallback();
    Dispatch();
  }

  // One round: report what is ready, then queue the next round or wait.
  void Dispatch() {
    unsigned ready = Poll();
    if (ready != 0) {
      CallUser([this, ready] { callback(ready); });
      if (Released() || Stopped()) return;
      ready = Poll();
      if (ready != 0) {
        QueueStep(&kq_fd_watch_ctx::Recheck);
        return;
      }
    }
    if (!Released()) Arm();
  }

  // The watched bits ready now (errors always); 0 also when the descriptor
  // was closed under the watch, which ends it.
  unsigned Poll() {
    pollfd probe{fd, 0, 0};
    if (events & FD_WATCH_READABLE) probe.events |= POLLIN;
    if (events & FD_WATCH_WRITABLE) probe.events |= POLLOUT;
    if (events & FD_WATCH_ERROR) probe.events |= POLLPRI;
    if (poll(&probe, 1, 0) <= 0) return 0;
    if (probe.revents & POLLNVAL) {
      KQ_LOG_ERROR("Watch of descriptor %d ended: it was closed", fd);
      Finish();
      return 0;
    }
    unsigned ready = 0;
    if ((events & FD_WATCH_READABLE) && (probe.revents & (POLLIN | POLLHUP)))
      ready |= FD_WATCH_READABLE;
    if (probe.revents & POLLOUT) ready |= FD_WATCH_WRITABLE;
    if (probe.revents & (POLLPRI | POLLERR | POLLHUP)) ready |= FD_WATCH_ERROR;
    return ready;
  }

  void Arm() {
    using on_wait = void (kq_fd_watch_ctx::*)(const std::error_code&);
    static constexpr on_wait kCompletions[kWaitKinds] = {
        &kq_fd_watch_ctx::OnReadable, &kq_fd_watch_ctx::OnWritable,
        &kq_fd_watch_ctx::OnFailed};
    for (int kind = 0; kind < kWaitKinds; ++kind) {
      if ((events & kWaitEvents[kind]) == 0 || pending[kind]) continue;
      pending[kind] = true;
      descriptor->async_wait(kWaitTypes[kind],
                             CompletionOf(kCompletions[kind]));
    }
  }

  kq_watched_descriptors& claims;
  const int fd;
  const unsigned events;
  const std::function<void(unsigned)> callback;
  // The executor's thread only.
  std::unique_ptr<kq_descriptor> descriptor;
  bool pending[kWaitKinds] = {false, false, false};
};

kq_fd_watch::kq_fd_watch() = default;

kq_fd_watch::~kq_fd_watch() { Stop(); }

int kq_fd_watch::Start(kq_executor& executor, int fd, unsigned events,
                       std::function<void(unsigned ready)> callback) {
  if ((events & kKnownEvents) == 0 || (events & ~kKnownEvents) != 0 ||
      !callback) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  if (context_) {
    KQ_LOG_ERROR("Watch refused: already watching descriptor %d", context_->fd);
    return -1;
  }
  struct stat info;
  if (fd < 0 || fcntl(fd, F_GETFD) < 0 || fstat(fd, &info) != 0) {
    KQ_LOG_ERROR("Watch refused: descriptor %d is not open", fd);
    return -1;
  }
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    KQ_LOG_ERROR("Watch refused: descriptor %d is a file", fd);
    return -1;
  }
  kq_watched_descriptors& claims =
      kq_watched_descriptors::Of(executor.GetIoContext());
  auto ctx = std::make_shared<kq_fd_watch_ctx>(executor, claims, fd, events,
                                               std::move(callback));
  if (!claims.Claim(fd, ctx.get())) {
    KQ_LOG_ERROR("Watch refused: descriptor %d is watched already on %s", fd,
                 executor.GetName());
    return -1;
  }
  // Set before the start runs or is queued: the callback may stop the watch.
  context_ = ctx;
  // On the loop's thread the descriptor is registered at once, so that a
  // refusal is the result.
  if (ctx->Launch(&kq_fd_watch_ctx::Begin)) return 0;
  claims.Release(fd, ctx.get());
  context_.reset();
  return -1;
}

int kq_fd_watch::Start(const std::shared_ptr<kq_executor>& executor, int fd,
                       unsigned events,
                       std::function<void(unsigned ready)> callback) {
  kq_executor* const target = TargetOrRefuse(executor, "Start");
  return target ? Start(*target, fd, events, std::move(callback)) : -1;
}

void kq_fd_watch::Stop() { StopHandle(context_); }

bool kq_fd_watch::IsWatching() const { return context_ != nullptr; }

}  // namespace osal
}  // namespace kq
