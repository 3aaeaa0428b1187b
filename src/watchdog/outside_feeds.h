// SPDX-License-Identifier: MIT
// kq_outside_feeds: the daemon's feeds of the outside watchdogs (the service
// manager's notification socket and a hardware watchdog device), see
// include/kq_osal/watchdog.h for the behaviour.
//
// Threads: Enable*() and DisableDevice() come from any application thread;
// they open and close the descriptors under mutex_, send or write the first
// feed themselves (so that their result reports it), and post the start of a
// feed chain into the daemon's loop. The feed timers, the later feeds and the
// check verdicts (ExecutorSilent(), AllAnswering()) run on the daemon thread
// only. A feed takes mutex_ around its one non-blocking send or write, so a
// disable never closes a descriptor under a feed. No feed raises a signal:
// sends use MSG_NOSIGNAL, and device writes block and consume SIGPIPE for the
// writing thread only. No log call is made while mutex_ is held.
//
// Each chain is one kq_deadline: the chain of an enabling replaces the
// pending tick of the one before, which then completes stale, so an enabling
// that replaces an earlier one never leaves two chains feeding; a disabled
// device's chain ends at its next tick.
#ifndef KQ_OSAL_SRC_WATCHDOG_OUTSIDE_FEEDS_H
#define KQ_OSAL_SRC_WATCHDOG_OUTSIDE_FEEDS_H

#include <sys/socket.h>
#include <sys/un.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/deadline.h"
#include "foundation/job_queue.h"

namespace kq {
namespace osal {

class kq_outside_feeds {
 public:
  // @p daemon_jobs: the queue of the daemon's loop, whose thread runs the
  // feeds' timers and chains.
  explicit kq_outside_feeds(kq_job_queue& daemon_jobs);
  // Closes what is open, the device without the magic close: an end of the
  // process that did not disable the device on purpose lets it expire.
  ~kq_outside_feeds();

  kq_outside_feeds(const kq_outside_feeds&) = delete;
  kq_outside_feeds& operator=(const kq_outside_feeds&) = delete;

  // Where and how often to notify the service manager.
  struct ServiceTarget {
    std::string name;  // NOTIFY_SOCKET as given, for the log lines
    sockaddr_un addr;
    socklen_t addr_len;
    std::chrono::microseconds period;  // half the watchdog interval
  };

  // Any thread. Turns a NOTIFY_SOCKET value (a path, or an abstract name
  // written with a leading '@') into a socket address; false, nothing
  // logged, for anything else or a name too long for the address.
  static bool ParseNotifySocket(const char* name, sockaddr_un* addr,
                                socklen_t* addr_len);

  // Any thread, no daemon needed. Sends @p message as one datagram to
  // NOTIFY_SOCKET, read at this call, without blocking; a ServiceNotifyResult.
  // A run of failures is logged once, on behalf of @p caller.
  static int Notify(const char* caller, const std::string& message);

  // Any thread. Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID into
  // @p target; returns SERVICE_WATCHDOG_FEEDING when they ask for a feed,
  // SERVICE_WATCHDOG_NOT_SUPERVISED (nothing logged) or
  // SERVICE_WATCHDOG_FAILED (one log line).
  static int ReadServiceTarget(ServiceTarget* target);

  // Any thread. Results and log lines as kq_watchdog's members of the same
  // name; @p check_period_ms bounds the device's feed period.
  int EnableService(const ServiceTarget& target);
  int EnableDevice(const char* path, int timeout_s,
                   unsigned int check_period_ms);
  int DisableDevice();

  // Daemon thread only: the verdicts of the checks.
  // @p what: what the silent thread runs, in words, for @p running_s s.
  void ExecutorSilent(const std::string& name, int thread_id, int count,
                      const std::string& what, long long running_s);
  void AllAnswering();

 private:
  // @p fed: the enabling call already sent or wrote the first feed, so the
  // chain starts with a wait of one period.
  void StartServiceChain(bool fed);
  void ServiceTick(bool send);
  void StartDeviceChain(bool fed);
  void DeviceTick(bool write);
  // Sends @p text to the service manager; false (and @p error set) when the
  // send failed, true also when no target is set.
  bool SendLocked(const char* text, int* error);
  void SendStatus(const char* text);

  kq_job_queue& jobs_;

  std::mutex mutex_;
  // Service manager target; under mutex_.
  int notify_fd_ = -1;
  sockaddr_un notify_addr_{};
  socklen_t notify_addr_len_ = 0;
  std::chrono::microseconds notify_period_{0};
  // Hardware device; under mutex_.
  int device_fd_ = -1;
  std::string device_path_;
  std::chrono::milliseconds device_period_{0};

  // Verdict of the last check: written on the daemon thread under mutex_,
  // read there freely and elsewhere under mutex_ (the enabling calls' first
  // feed).
  bool healthy_ = true;

  // Daemon thread only.
  kq_deadline notify_deadline_;
  kq_deadline device_deadline_;
  bool notify_failing_ = false;  // a run of failed sends is logged once
  bool device_failing_ = false;  // a run of failed writes is logged once
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_WATCHDOG_OUTSIDE_FEEDS_H
