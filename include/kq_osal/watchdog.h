// SPDX-License-Identifier: MIT
/// @file
/// kq_watchdog: what the deadlock watchdog (kq_executor::SetDeadLockDebugMode)
/// tells the world outside the process, and what it measures on the way.

/// @class kq::osal::kq_watchdog
/// @details
/// The daemon pings every watched executor once per check period (5000 ms).
/// On top of its own reactions (OnDeadLocked()), it can feed two outside
/// watchdogs, both opt-in and both fed only while the last check found every
/// watched executor answering:
/// - the service manager's watchdog (systemd's WatchdogSec=), through the
///   notification socket that the service manager hands the process;
/// - a hardware watchdog device that the application names.
///
/// A silent executor (one whose silence count reached the timeout, the same
/// condition that calls OnDeadLocked()) is reported in two lines (level
/// 300): the DEAD LOCK ABORT line, then what it runs and for how long
/// ("sensor (18988) is running a job posted at sensor.cpp:42 (ReadSensor)
/// for 10 s", see GetRunningJob()); the service manager's STATUS text names
/// it too. It also stops both feeds, so the outside
/// watchdog acts even when OnDeadLocked() chose to carry on; the feeds
/// resume after the first check that finds every executor answering again.
/// A process that hangs as a whole (the daemon thread included) stops
/// feeding too. Feeds run on the daemon thread; a feed never blocks it.
///
/// While the watchdog is disabled (SetDeadLockDebugMode(false, ...)) no check
/// runs and the feeds go on with the verdict of the last check: they then
/// prove only that the daemon thread runs. A timeout of 5 or less declares
/// every executor silent at every check, so nothing is ever fed.
///
/// An executor whose thread has made its last hook call (it ended, or its
/// OnThreadInit() refused) is no longer watched: it is never reported and
/// never holds the feeds back, and GetStats() says so. One whose loop has
/// ended while its thread still runs OnThreadExit() stays watched, with no
/// ping queued (none could be answered), so a thread stuck there is
/// reported. One that was asked to quit but whose loop never got to the
/// quit job (stuck, or never run) is still watched like any other.
///
/// No feed or notification raises a signal: a socket or device that has no
/// reader any more is a failed send or write (a result and one line), never
/// a SIGPIPE, and the process's signal dispositions are left alone.
///
/// Besides the watchdog, a service with Type=notify learns of the process's
/// start and stop through NotifyReady() and NotifyStopping(); those need no
/// deadlock watchdog.
///
/// Thread safety: any thread may call every operation, also concurrently.
/// Nothing here reads the environment or opens a device unless called.
#ifndef KQ_OSAL_WATCHDOG_H
#define KQ_OSAL_WATCHDOG_H

#include <chrono>
#include <cstdint>
#include <string>

#include "kq_osal/export.h"

namespace kq {
namespace osal {

class kq_executor;

/// Loop-lag figures of one executor, measured by the watchdog's pings. A
/// ping's round trip runs from the daemon posting it into the executor's
/// queue to its answer arriving back on the daemon thread: mostly the time
/// the ping waited behind the executor's other jobs. Pings of checks that
/// found the executor still busy queue up behind each other, so after a
/// long job the first answer carries the long round trip (see
/// max_round_trip_us) and the later ones shorter ones.
struct kq_executor_stats {
  /// False when the executor is not watched: built while the watchdog was
  /// disabled or before it existed (every figure is then 0), or its thread
  /// has made its last hook call (it ended, or OnThreadInit() refused; the
  /// figures measured until then stay, and since_last_answer_us is 0: no
  /// answer is awaited).
  bool watched;
  /// Pings answered since the executor was registered.
  uint64_t pings_answered;
  /// Round trip of the latest answered ping, in microseconds; 0 before the
  /// first answer.
  uint64_t last_round_trip_us;
  /// Highest round trip since registration, in microseconds.
  uint64_t max_round_trip_us;
  /// Time since the latest answer, or since registration when none came
  /// yet, in microseconds, taken when the figures are read.
  uint64_t since_last_answer_us;
  /// Jobs that ran longer than the executor's slow-job threshold
  /// (kq_executor::SetSlowJobThreshold()); counted whether the executor is
  /// watched or not.
  uint64_t slow_jobs;
  /// The longest of those jobs, in microseconds; 0 while there is none.
  uint64_t longest_job_us;
};

/// What an executor's loop is running, as kq_watchdog::GetRunningJob()
/// reports it: the job (or a timer's or signal's notification, or a
/// watch's callback) that its thread started last, and how long the
/// watchdog has seen it run.
struct kq_running_job {
  /// False when the loop has started nothing yet.
  bool known = false;
  /// In the words of the watchdog's report: "a job posted at sensor.cpp:42
  /// (ReadSensor)", "a job calling Handle (libapp.so+0x1a2b)", "timer
  /// 94338 (1000 ms, repeat) started at main.cpp:12 (Init)", "the report of
  /// signal 10", "the quit job".
  std::string what;
  /// The file of the job's or timer's call site (kq_source_site), when it
  /// has one; null otherwise.
  const char* file = nullptr;
  /// The function of that call site; null without one.
  const char* function = nullptr;
  /// The line of that call site; 0 without one.
  unsigned line = 0;
  /// How long it has run, as the watchdog's checks have seen it: from the
  /// first check that found it running, so short by up to one check period
  /// (5000 ms); 0 for an executor that is not watched, or for a start that
  /// no check has seen yet.
  std::chrono::milliseconds running{0};
};

/// Results of kq_watchdog::EnableServiceWatchdog().
enum ServiceWatchdogResult : int {
  /// Refused; one level 300 line says why. Nothing changed.
  SERVICE_WATCHDOG_FAILED = -1,
  /// The service manager asked for a watchdog and took the first
  /// "WATCHDOG=1" (held back while a silent executor stops the feeds);
  /// feeding goes on.
  SERVICE_WATCHDOG_FEEDING = 0,
  /// No service manager watchdog for this process: NOTIFY_SOCKET or
  /// WATCHDOG_USEC is unset or empty, or WATCHDOG_PID names another
  /// process. Nothing was done and nothing is logged.
  SERVICE_WATCHDOG_NOT_SUPERVISED = 1,
};

/// Results of kq_watchdog::NotifyReady(), NotifyStopping(), NotifyStatus().
enum ServiceNotifyResult : int {
  /// Not sent: NOTIFY_SOCKET is malformed, the send failed (no socket at
  /// that address, nobody bound, its queue full) or the text was refused.
  /// A run of failed sends is logged once (level 300); a refused text is
  /// logged each time.
  SERVICE_NOTIFY_FAILED = -1,
  /// The datagram went out.
  SERVICE_NOTIFY_SENT = 0,
  /// NOTIFY_SOCKET is unset or empty: no service manager listens. Nothing
  /// was done and nothing is logged.
  SERVICE_NOTIFY_NOT_SUPERVISED = 1,
};

/// The watchdog's outside feeds and loop figures. Static members only.
class KQ_OSAL_API kq_watchdog {
 public:
  /// Not constructible: static members only.
  kq_watchdog() = delete;

  /// Feeds the service manager's watchdog. Reads, at this call only,
  /// NOTIFY_SOCKET (a socket path, or an abstract name written with a
  /// leading '@'), WATCHDOG_USEC (the interval in microseconds) and
  /// WATCHDOG_PID (when set, the process the variables are meant for), as
  /// systemd hands them to a service with WatchdogSec=. From then on the
  /// daemon thread sends the datagram "WATCHDOG=1" to that socket once per
  /// half interval, the first one at once, while the last check found every
  /// executor answering. When a check finds a silent executor it sends one
  /// "STATUS=<name> (<thread id>) not answering for <count> s" and stops
  /// feeding; after the first check with every executor answering again it
  /// sends "STATUS=every executor answering" and feeds again.
  ///
  /// The interval is bounded: WATCHDOG_USEC below 20000 (20 ms, a feed
  /// every 10 ms) is refused, and above 7200000000 (2 h) the feed goes out
  /// every hour all the same, after one level 300 line.
  ///
  /// The first "WATCHDOG=1" is sent during this call and its result is the
  /// call's: a NOTIFY_SOCKET that names no socket (a missing path, a
  /// regular file, an address nobody is bound to) or a send that fails
  /// otherwise is refused, the earlier target is kept. While a silent
  /// executor holds the feeds back nothing is sent, and only the later
  /// feeds show whether the target takes them.
  ///
  /// Returns a ServiceWatchdogResult. Refused (SERVICE_WATCHDOG_FAILED, one
  /// level 300 line): the deadlock watchdog is not enabled, a variable is
  /// malformed (a socket address that is neither a path nor '@' name or is
  /// too long, an interval that is not a positive number or is below the
  /// floor), the first send fails, or no socket can be made. A later call
  /// reads the variables again and replaces the earlier target. A failing
  /// later send is logged once per run of failures.
  static int EnableServiceWatchdog();

  /// Tells the service manager that start-up is done ("READY=1"), as a unit
  /// with Type=notify waits for. Reads NOTIFY_SOCKET (a path or '@' name) at
  /// each call and sends one datagram from a socket of its own, without
  /// blocking; works with or without the deadlock watchdog. Returns a
  /// ServiceNotifyResult.
  static int NotifyReady();

  /// Tells the service manager that an orderly stop has begun
  /// ("STOPPING=1"); as NotifyReady() otherwise.
  static int NotifyStopping();

  /// Sends "STATUS=<text>", the one-line status that the service manager
  /// shows; as NotifyReady() otherwise. A null @p text or one holding a
  /// line break (which would smuggle in further assignments) is refused
  /// with SERVICE_NOTIFY_FAILED and one level 300 line, nothing sent.
  static int NotifyStatus(const char* text);

  /// Opens the watchdog device @p device (such as "/dev/watchdog0"; there is no
  /// default), asks it for a timeout of @p timeout_s seconds
  /// (WDIOC_SETTIMEOUT; the driver may round it, and the rounded value is
  /// used) and feeds it with a one-byte write, the first at once, then every
  /// min(timeout / 2, check period), while the last check found every
  /// executor answering. A device that does not take WDIOC_SETTIMEOUT (a
  /// plain file or FIFO, some drivers) is used with its own timeout, assumed
  /// to be @p timeout_s, after one level 300 line. Once opened, the device
  /// counts: a silent executor, a hung process or an end of the process
  /// without DisableHardwareWatchdog() lets it expire and reset the board.
  ///
  /// The first byte is written during this call and its result is the
  /// call's: a device that does not take it (a full or broken pipe, a
  /// driver error) is refused, after a magic close is tried, and closed.
  /// While a silent executor holds the feeds back nothing is written, and
  /// only the later feeds show whether the device takes them.
  ///
  /// Returns 0, or -1 with one level 300 line: null or empty @p device,
  /// @p timeout_s below 1, the deadlock watchdog not enabled, a device
  /// already enabled (disable it first), the open or the first write
  /// failing. The device is opened non-blocking, so a feed never blocks the
  /// daemon thread; a later failing write is logged once per run of
  /// failures.
  static int EnableHardwareWatchdog(const char* device, int timeout_s);

  /// Stops the hardware watchdog on purpose: writes the magic close
  /// character 'V', then closes the device, so that it does not expire
  /// because of an orderly stop (drivers built with nowayout ignore it).
  /// Call it before an orderly exit. Returns 0 once the device is closed;
  /// -1 with one level 300 line when none is enabled or the write failed
  /// (the device is closed all the same and may still expire).
  static int DisableHardwareWatchdog();

  /// The loop-lag figures of @p executor (see kq_executor_stats), read under
  /// the watchdog's registry lock: consistent with each other.
  static kq_executor_stats GetStats(const kq_executor& executor);

  /// What @p executor's loop runs now and for how long (kq_running_job),
  /// also from OnDeadLocked(). Any thread, while the executor lives; it
  /// never waits for the loop. The loop publishes each start with a few
  /// relaxed stores and reads no clock for it; the running time comes from
  /// the daemon's checks.
  static kq_running_job GetRunningJob(const kq_executor& executor);
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_WATCHDOG_H
