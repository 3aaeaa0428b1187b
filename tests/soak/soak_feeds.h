// SPDX-License-Identifier: MIT
// The outside watchdogs as the soak fakes them: a service manager (an
// AF_UNIX datagram socket in the soak's temporary folder, handed to the
// process through NOTIFY_SOCKET and WATCHDOG_USEC) and a hardware watchdog
// device (a FIFO in the same folder). One reader thread takes what the
// library sends to both and checks it as it comes: no feed while the daemon
// has declared an executor silent, feeds again after it answers, and no
// longer gap between feeds than a stated bound while every executor answers.
#ifndef KQ_OSAL_TESTS_SOAK_SOAK_FEEDS_H
#define KQ_OSAL_TESTS_SOAK_SOAK_FEEDS_H

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "soak_common.h"

namespace kq_soak {

class FakeWatchdogs {
 public:
  // @p expected_silent tells whether a name in a "not answering" status is
  // one that the soak stalls on purpose.
  explicit FakeWatchdogs(
      std::function<bool(const std::string&)> expected_silent);
  ~FakeWatchdogs();
  FakeWatchdogs(const FakeWatchdogs&) = delete;
  FakeWatchdogs& operator=(const FakeWatchdogs&) = delete;

  // Makes the socket and the FIFO (with its reader) in the temporary
  // folder, exports the variables and starts the reader thread.
  void Start();
  const std::string& DevicePath() const { return device_path_; }

  // Waits up to @p bound for a feed of both watchdogs that arrives after
  // @p since; true when both came.
  bool WaitForFeedsAfter(Clock::time_point since, milliseconds bound);
  // Waits up to @p bound for the datagram @p text; true when it came.
  bool WaitForDatagram(const std::string& text, milliseconds bound);
  // Waits for the device's magic close and end of file (after
  // DisableHardwareWatchdog()); true when both came within @p bound.
  bool WaitForMagicClose(milliseconds bound);
  // Stops the reader thread and adds the figures to the counters.
  void Stop();

  std::string Summary() const;

 private:
  void ReaderLoop();
  void OnDatagram(const std::string& text, Clock::time_point now);
  void OnDeviceBytes(const char* data, std::size_t n, Clock::time_point now);

  std::function<bool(const std::string&)> expected_silent_;
  std::string socket_path_;
  std::string device_path_;
  int socket_fd_ = -1;
  int device_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;  // guards everything below
  bool healthy_ = true;
  Clock::time_point silent_since_{};
  Clock::time_point last_service_feed_{};
  Clock::time_point last_device_feed_{};
  Clock::time_point healthy_since_{};
  uint64_t service_feeds_ = 0;
  uint64_t device_feeds_ = 0;
  uint64_t silent_statuses_ = 0;
  uint64_t answering_statuses_ = 0;
  std::map<std::string, uint64_t> other_datagrams_;
  double max_service_gap_s_ = 0;
  double max_device_gap_s_ = 0;
  bool magic_close_ = false;
  bool device_eof_ = false;
};

}  // namespace kq_soak

#endif  // KQ_OSAL_TESTS_SOAK_SOAK_FEEDS_H
