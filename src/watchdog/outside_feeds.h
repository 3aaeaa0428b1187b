// SPDX-License-Identifier: MIT
// kq_outside_feeds: the daemon's feeds of the outside watchdogs (the service
// manager's notification socket and a hardware watchdog device), see
// include/kq_osal/watchdog.h for the behaviour.
//
// Threads: Enable*() and DisableDevice() come from any application thread;
// they open and close the descriptors under mutex_ and post the start of a
// feed chain into the daemon's loop. The feed timers, the feeds themselves
// and the check verdicts (ExecutorSilent(), AllAnswering()) run on the daemon
// thread only. A feed takes mutex_ around its one non-blocking send or write,
// so a disable never closes a descriptor under a feed. No log call is made
// while mutex_ is held.
//
// Each enabling starts a new generation; a feed chain whose generation is no
// longer current ends, so an enabling that replaces an earlier one never
// leaves two chains feeding.
#ifndef KQ_OSAL_SRC_WATCHDOG_OUTSIDE_FEEDS_H
#define KQ_OSAL_SRC_WATCHDOG_OUTSIDE_FEEDS_H

#include <sys/socket.h>
#include <sys/un.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/asio_objects.h"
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
    sockaddr_un addr;
    socklen_t addr_len;
    std::chrono::microseconds period;  // half the watchdog interval
  };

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
  void ExecutorSilent(const std::string& name, int thread_id, int count);
  void AllAnswering();

 private:
  void StartServiceChain(uint64_t generation);
  void ServiceTick(uint64_t generation);
  void StartDeviceChain(uint64_t generation);
  void DeviceTick(uint64_t generation);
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
  uint64_t notify_generation_ = 0;
  // Hardware device; under mutex_.
  int device_fd_ = -1;
  std::string device_path_;
  std::chrono::milliseconds device_period_{0};
  uint64_t device_generation_ = 0;

  // Daemon thread only.
  kq_steady_timer notify_timer_;
  kq_steady_timer device_timer_;
  bool healthy_ = true;          // verdict of the last check
  bool notify_failing_ = false;  // a run of failed sends is logged once
  bool device_failing_ = false;  // a run of failed writes is logged once
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_WATCHDOG_OUTSIDE_FEEDS_H
