// SPDX-License-Identifier: MIT
// Feeds of the outside watchdogs: the service manager's notification
// protocol (one datagram per message on an AF_UNIX socket) and a Linux
// watchdog device. See outside_feeds.h.
#include "watchdog/outside_feeds.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log_macros.h"
#include "kq_osal/watchdog.h"

namespace kq {
namespace osal {

namespace {

// Any byte but the magic close character feeds a Linux watchdog device.
constexpr char kFeedByte = '\0';
constexpr char kMagicClose = 'V';

// Bounds of WATCHDOG_USEC: the feed goes out every half interval, so at most
// every 10 ms and at least every hour.
constexpr unsigned long long kMinServiceWatchdogUsec = 20000;
constexpr unsigned long long kMaxServiceWatchdogUsec = 7200000000ull;

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Reads an unsigned decimal number that fills the whole text.
bool ParseUnsigned(const char* text, unsigned long long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// strerror() may share one buffer between threads.
std::string ErrorText(int error) {
  char buf[128];
  return std::string(strerror_r(error, buf, sizeof buf));
}

// Writes one byte to @p fd without raising SIGPIPE: a FIFO whose reader has
// gone fails with EPIPE and queues SIGPIPE for the writing thread, which
// would end the process. The signal is blocked for this thread during the
// write and a SIGPIPE that the write queued is consumed before the mask is
// restored; the process-wide disposition is never touched. Returns the
// write's result with errno set as the write left it.
ssize_t WriteWithoutSigpipe(int fd, char byte) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  // Pending already: the caller blocked SIGPIPE and one was sent, which is
  // not ours to take.
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written = -1;
  do {
    written = ::write(fd, &byte, 1);
  } while (written < 0 && errno == EINTR);
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return written;
}

// The error of a one-byte write that did not write its byte.
int WriteError(ssize_t written) { return written < 0 ? errno : EAGAIN; }

// Sends @p text as one datagram to @p addr from @p fd, never blocking and
// never raising SIGPIPE; 0 or the error.
int SendDatagram(int fd, const char* text, const sockaddr_un& addr,
                 socklen_t addr_len) {
  const ssize_t sent =
      ::sendto(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&addr), addr_len);
  return sent >= 0 ? 0 : errno;
}

// A run of failed notifications is logged once: the first failure after a
// success (or after the start) logs, the others of the run do not.
std::atomic<bool> g_notify_failing{false};

}  // namespace

bool kq_outside_feeds::ParseNotifySocket(const char* name, sockaddr_un* addr,
                                         socklen_t* addr_len) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length < 2 ||
      length > sizeof addr->sun_path) {
    return false;
  }
  std::memcpy(addr->sun_path, name, length);
  *addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (name[0] == '@') {
    // An abstract name: a leading NUL byte, and the length counts exactly
    // the name's bytes (no terminating NUL).
    addr->sun_path[0] = '\0';
  } else if (length < sizeof addr->sun_path) {
    *addr_len += 1;  // the path's terminating NUL, as systemd sends it
  }
  return true;
}

int kq_outside_feeds::Notify(const char* caller, const std::string& message) {
  const char* const socket_name = std::getenv("NOTIFY_SOCKET");
  if (IsEmpty(socket_name)) return SERVICE_NOTIFY_NOT_SUPERVISED;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  const bool parsed = ParseNotifySocket(socket_name, &addr, &addr_len);
  int error = 0;
  if (parsed) {
    // A socket of its own per message, as sd_notify() does: nothing is
    // shared with the daemon's feed, and no descriptor stays open.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    error = fd < 0 ? errno : SendDatagram(fd, message.c_str(), addr, addr_len);
    CloseFd(fd);
    if (error == 0) {
      g_notify_failing.store(false);
      return SERVICE_NOTIFY_SENT;
    }
  }
  if (!g_notify_failing.exchange(true)) {
    if (!parsed) {
      KQ_LOG_ERROR_AS(caller, "unsupported NOTIFY_SOCKET %s", socket_name);
    } else {
      KQ_LOG_ERROR_AS(caller, "%s to NOTIFY_SOCKET %s failed: %s",
                      message.c_str(), socket_name, ErrorText(error).c_str());
    }
  }
  return SERVICE_NOTIFY_FAILED;
}

kq_outside_feeds::kq_outside_feeds(kq_job_queue& daemon_jobs)
    : jobs_(daemon_jobs),
      notify_deadline_(daemon_jobs.Loop()),
      device_deadline_(daemon_jobs.Loop()) {}

kq_outside_feeds::~kq_outside_feeds() {
  CloseFd(notify_fd_);
  CloseFd(device_fd_);
}

int kq_outside_feeds::ReadServiceTarget(ServiceTarget* target) {
  const char* const socket_name = std::getenv("NOTIFY_SOCKET");
  const char* const usec_text = std::getenv("WATCHDOG_USEC");
  const char* const pid_text = std::getenv("WATCHDOG_PID");
  if (IsEmpty(socket_name) || IsEmpty(usec_text)) {
    return SERVICE_WATCHDOG_NOT_SUPERVISED;
  }
  if (!IsEmpty(pid_text)) {
    unsigned long long pid = 0;
    if (!ParseUnsigned(pid_text, &pid)) {
      KQ_LOG_ERROR("invalid WATCHDOG_PID %s", pid_text);
      return SERVICE_WATCHDOG_FAILED;
    }
    // The variables were inherited from the supervised process.
    if (pid != static_cast<unsigned long long>(::getpid())) {
      return SERVICE_WATCHDOG_NOT_SUPERVISED;
    }
  }
  unsigned long long usec = 0;
  if (!ParseUnsigned(usec_text, &usec) || usec == 0) {
    KQ_LOG_ERROR("invalid WATCHDOG_USEC %s", usec_text);
    return SERVICE_WATCHDOG_FAILED;
  }
  // Fed every half interval. Below the floor the datagrams would flood the
  // service manager and the daemon thread could not keep the pace anyway;
  // above the ceiling a feed every hour is still more often than asked, and
  // the interval stays far from overflowing the clock's time points.
  if (usec < kMinServiceWatchdogUsec) {
    KQ_LOG_ERROR("WATCHDOG_USEC %s below %llu", usec_text,
                 kMinServiceWatchdogUsec);
    return SERVICE_WATCHDOG_FAILED;
  }
  std::chrono::microseconds period(usec / 2);
  if (usec > kMaxServiceWatchdogUsec) {
    period = std::chrono::microseconds(kMaxServiceWatchdogUsec / 2);
    KQ_LOG_ERROR(
        "WATCHDOG_USEC %s above %llu; feeding every %lld s", usec_text,
        kMaxServiceWatchdogUsec,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  }

  if (!ParseNotifySocket(socket_name, &target->addr, &target->addr_len)) {
    KQ_LOG_ERROR("unsupported NOTIFY_SOCKET %s", socket_name);
    return SERVICE_WATCHDOG_FAILED;
  }
  target->name = socket_name;
  target->period = period;
  return SERVICE_WATCHDOG_FEEDING;
}

int kq_outside_feeds::EnableService(const ServiceTarget& target) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KQ_LOG_ERROR("socket failed: %s", ErrorText(errno).c_str());
    return SERVICE_WATCHDOG_FAILED;
  }
  int old_fd = -1;
  bool fed = false;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first feed goes out here, so that the result tells whether the
    // target takes datagrams at all (a missing path, a regular file, nobody
    // bound). While a silent executor holds the feeds, nothing is sent and
    // the chain's first send shows it.
    if (healthy_) {
      error = SendDatagram(fd, "WATCHDOG=1", target.addr, target.addr_len);
      fed = error == 0;
    }
    if (error == 0) {
      old_fd = notify_fd_;
      notify_fd_ = fd;
      notify_addr_ = target.addr;
      notify_addr_len_ = target.addr_len;
      notify_period_ = target.period;
    }
  }
  if (error != 0) {
    CloseFd(fd);
    KQ_LOG_ERROR("sendto NOTIFY_SOCKET %s failed: %s", target.name.c_str(),
                 ErrorText(error).c_str());
    return SERVICE_WATCHDOG_FAILED;
  }
  CloseFd(old_fd);
  jobs_.Post([this, fed]() { StartServiceChain(fed); });
  return SERVICE_WATCHDOG_FEEDING;
}

int kq_outside_feeds::EnableDevice(const char* path, int timeout_s,
                                   unsigned int check_period_ms) {
  if (IsEmpty(path) || timeout_s < 1) {
    KQ_LOG_ERROR("invalid watchdog device %s or timeout %d",
                 path != nullptr ? path : "(null)", timeout_s);
    return -1;
  }
  std::string open_path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_fd_ >= 0) open_path = device_path_;
  }
  if (!open_path.empty()) {
    KQ_LOG_ERROR("watchdog device %s already enabled", open_path.c_str());
    return -1;
  }
  // Non-blocking: a FIFO without a reader fails at once instead of waiting,
  // and no feed can block the daemon thread.
  const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    KQ_LOG_ERROR("open %s failed: %s", path, ErrorText(errno).c_str());
    return -1;
  }
  int timeout = timeout_s;
  if (::ioctl(fd, WDIOC_SETTIMEOUT, &timeout) != 0) {
    KQ_LOG_ERROR("%s does not take WDIOC_SETTIMEOUT (%s); assuming %d s", path,
                 ErrorText(errno).c_str(), timeout_s);
    timeout = timeout_s;
  } else if (timeout < 1) {
    timeout = timeout_s;  // a driver that reports nothing useful back
  }
  // Feeds at most half the timeout apart, so one late feed never lets the
  // device expire, and at least once per check, so that the device learns
  // each check's verdict within a period.
  const auto period = std::chrono::milliseconds(
      std::min<long long>(static_cast<long long>(timeout) * 1000 / 2,
                          std::max(check_period_ms, 1u)));
  bool raced = false;
  bool fed = false;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_fd_ >= 0) {
      raced = true;  // a concurrent enabling won
    } else {
      // The first feed goes out here, so that the result tells whether the
      // device takes it; held back while a silent executor holds the feeds.
      if (healthy_) {
        const ssize_t written = WriteWithoutSigpipe(fd, kFeedByte);
        if (written != 1) error = WriteError(written);
        fed = error == 0;
      }
      if (error == 0) {
        device_fd_ = fd;
        device_path_ = path;
        device_period_ = period;
      }
    }
  }
  if (raced || error != 0) {
    // Not kept for feeding: stop it on purpose.
    (void)WriteWithoutSigpipe(fd, kMagicClose);
    CloseFd(fd);
    if (raced) {
      KQ_LOG_ERROR("watchdog device %s already enabled", path);
    } else {
      KQ_LOG_ERROR("feeding %s failed: %s", path, ErrorText(error).c_str());
    }
    return -1;
  }
  jobs_.Post([this, fed]() { StartDeviceChain(fed); });
  return 0;
}

int kq_outside_feeds::DisableDevice() {
  int fd = -1;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = device_fd_;
    path = device_path_;
    device_fd_ = -1;  // the chain's next tick ends it
    device_path_.clear();
  }
  if (fd < 0) {
    KQ_LOG_ERROR("no watchdog device enabled");
    return -1;
  }
  const ssize_t written = WriteWithoutSigpipe(fd, kMagicClose);
  const int error = WriteError(written);
  CloseFd(fd);
  if (written != 1) {
    KQ_LOG_ERROR("magic close of %s failed: %s", path.c_str(),
                 ErrorText(error).c_str());
    return -1;
  }
  return 0;
}

void kq_outside_feeds::ExecutorSilent(const std::string& name, int thread_id,
                                      int count, const std::string& what,
                                      long long running_s) {
  if (!healthy_) return;  // reported once per run of silent checks
  {
    std::lock_guard<std::mutex> lock(mutex_);
    healthy_ = false;
  }
  char status[512];
  std::snprintf(status, sizeof status,
                "STATUS=%s (%d) not answering for %d s, running %s for %lld s",
                name.c_str(), thread_id, count, what.c_str(), running_s);
  SendStatus(status);
}

void kq_outside_feeds::AllAnswering() {
  if (healthy_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    healthy_ = true;
  }
  SendStatus("STATUS=every executor answering");
}

bool kq_outside_feeds::SendLocked(const char* text, int* error) {
  if (notify_fd_ < 0) return true;
  *error = SendDatagram(notify_fd_, text, notify_addr_, notify_addr_len_);
  return *error == 0;
}

void kq_outside_feeds::SendStatus(const char* text) {
  int error = 0;
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ok = SendLocked(text, &error);
  }
  if (!ok && !notify_failing_) {
    notify_failing_ = true;
    KQ_LOG_ERROR("sendto NOTIFY_SOCKET failed: %s", ErrorText(error).c_str());
  }
}

void kq_outside_feeds::StartServiceChain(bool fed) {
  // Replaces the chain of an earlier enabling: its pending tick is stale
  // from here on (the deadline's guard).
  notify_failing_ = false;
  ServiceTick(!fed);
}

void kq_outside_feeds::ServiceTick(bool send) {
  std::chrono::microseconds period{0};
  int error = 0;
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (notify_fd_ < 0) return;
    period = notify_period_;
    if (healthy_ && send) ok = SendLocked("WATCHDOG=1", &error);
  }
  if (!ok && !notify_failing_) {
    KQ_LOG_ERROR("sendto NOTIFY_SOCKET failed: %s", ErrorText(error).c_str());
  }
  notify_failing_ = !ok;
  kq_outside_feeds* const feeds = this;
  notify_deadline_.ArmAfter(period, [feeds](const kq_deadline::wake& wake) {
    if (wake.expired()) feeds->ServiceTick(true);
  });
}

void kq_outside_feeds::StartDeviceChain(bool fed) {
  device_failing_ = false;
  DeviceTick(!fed);
}

void kq_outside_feeds::DeviceTick(bool write) {
  std::chrono::milliseconds period{0};
  std::string path;
  int error = 0;
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_fd_ < 0) return;  // disabled: the chain ends
    period = device_period_;
    if (healthy_ && write) {
      const ssize_t written = WriteWithoutSigpipe(device_fd_, kFeedByte);
      if (written != 1) {
        ok = false;
        error = WriteError(written);
        path = device_path_;
      }
    }
  }
  if (!ok && !device_failing_) {
    KQ_LOG_ERROR("feeding %s failed: %s", path.c_str(),
                 ErrorText(error).c_str());
  }
  device_failing_ = !ok;
  kq_outside_feeds* const feeds = this;
  device_deadline_.ArmAfter(period, [feeds](const kq_deadline::wake& wake) {
    if (wake.expired()) feeds->DeviceTick(true);
  });
}

}  // namespace osal
}  // namespace kq
