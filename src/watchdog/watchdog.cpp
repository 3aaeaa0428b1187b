// SPDX-License-Identifier: MIT
// The deadlock watchdog daemon: the singleton, SetDeadLockDebugMode(), the
// daemon thread, the period timer, the checks and the acknowledgements. The
// design notes are in watchdog.h.
#include "watchdog/watchdog.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/log_macros.h"
#include "foundation/process_exit.h"
#include "kq_osal/watchdog.h"
#include "watchdog/watchdog_testing.h"

namespace kq {
namespace osal {

namespace {

constexpr unsigned int kCheckPeriodMs = 5000;
constexpr int kCountStep = 5;  // seconds added to a silent executor per check

// Only the internal test hook changes it.
std::atomic<unsigned int> g_check_period_ms{kCheckPeriodMs};

// The singleton. g_daemon owns the daemon from the first
// SetDeadLockDebugMode() until the library's static objects are destroyed;
// g_daemon_raw publishes it to executor constructors and destructors, which
// read it without a lock. Both are written once, under g_create_mutex.
std::mutex g_create_mutex;
std::shared_ptr<kq_executor_dbg> g_daemon;
std::atomic<kq_executor_dbg*> g_daemon_raw{nullptr};

}  // namespace

kq_executor_dbg::kq_executor_dbg()
    : work_guard_(asio::make_work_guard(io_ctx_)),
      period_(io_ctx_),
      feeds_(jobs_) {}

kq_executor_dbg::~kq_executor_dbg() {
  work_guard_.reset();
  io_ctx_.stop();
  std::shared_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    thread = thread_;
  }
  if (thread && thread->joinable()) {
    if (thread->get_id() == std::this_thread::get_id()) {
      // A check called exit(), which runs the static destructors on this
      // very thread: it cannot join itself, and exit() never returns into
      // the loop, so letting go of the handle is enough.
      thread->detach();
    } else {
      // The loop is stopped: the check or job in progress ends, run()
      // returns and ThreadProc() with it.
      thread->join();
    }
  }
  // Only now: until the thread has ended, a check may still reach any
  // executor that is in the registry, so executors must keep removing
  // themselves.
  kq_executor_dbg* expected = this;
  g_daemon_raw.compare_exchange_strong(expected, nullptr);
}

kq_executor_dbg* kq_executor_dbg::Instance() { return g_daemon_raw.load(); }

kq_executor_dbg& kq_executor_dbg::Obtain() {
  if (kq_executor_dbg* const daemon = g_daemon_raw.load()) return *daemon;
  std::lock_guard<std::mutex> lock(g_create_mutex);
  if (!g_daemon) {
    g_daemon = std::make_shared<kq_executor_dbg>();
    g_daemon_raw.store(g_daemon.get());
    // From here on every executor's construction and destruction reach the
    // daemon.
    kq_executor_access::SetWatcher(g_daemon.get());
  }
  return *g_daemon;
}

void kq_executor_dbg::Configure(bool enable, DeadLockAbortMode mode,
                                int timeout) {
  // Timeout and mode first: a check that starts as soon as the flag is set
  // already uses the new timeout.
  mode_.store(static_cast<int32_t>(mode));
  timeout_.store(timeout);
  enabled_.store(enable);
  if (!enabled_.load()) return;
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (thread_) return;
  // A failure to start leaves thread_ empty, so a later enabling call tries
  // again; the exception reaches the caller.
  thread_ = std::make_shared<std::thread>(&kq_executor_dbg::ThreadProc, this);
}

void kq_executor_dbg::OnConstructed(kq_executor* executor) {
  if (!IsEnabled()) return;
  std::lock_guard<std::mutex> lock(registry_mutex_);
  // emplace() keeps an existing entry: adding twice changes nothing.
  Entry entry{};
  entry.serial = ++next_serial_;
  entry.last_answer = Clock::now();
  registry_.emplace(executor, entry);
}

void kq_executor_dbg::OnDestroying(kq_executor* executor) {
  // Also while disabled: the registry must never keep a destroyed executor,
  // or a check after the next enabling call would reach it.
  std::lock_guard<std::mutex> lock(registry_mutex_);
  registry_.erase(executor);
}

std::size_t kq_executor_dbg::WatchedCount() {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  return registry_.size();
}

void kq_executor_dbg::ThrowForTesting(const std::string& what) {
  jobs_.Post([what = what]() { throw std::runtime_error(what); });
}

void kq_executor_dbg::ThreadProc() {
  pthread_setname_np(pthread_self(), "DaemonThread");
  for (;;) {
    ArmPeriod();
    try {
      io_ctx_.run();
      return;  // stopped by the destructor
    } catch (const std::exception& e) {
      // The job that threw is lost; the registry keeps its contents.
      KQ_LOG_ERROR("DebugProc exception %s", e.what());
    }
  }
}

void kq_executor_dbg::ArmPeriod() {
  const unsigned int period = g_check_period_ms.load();
  // Arming replaces the wait armed before, if it is still pending: a
  // replaced wait is no elapsed period (counting it would start a second
  // chain of waits, and the two would keep cancelling each other).
  kq_executor_dbg* const daemon = this;
  period_.ArmAfter(std::chrono::milliseconds(period),
                   [daemon](const kq_deadline::wake& wake) {
                     if (wake.expired()) daemon->DbgTimerHandler();
                   });
}

void kq_executor_dbg::DbgTimerHandler() {
  if (enabled_.load()) {
    DoCheck();
    checks_done_.fetch_add(1);
  }
  // The next period counts from the end of this check.
  ArmPeriod();
}

void kq_executor_dbg::DoCheck() {
  kq_executor* cursor = nullptr;  // last key visited; the registry may change
  bool silent_seen = false;       // the outside feeds hear of the first one
  for (;;) {
    std::shared_ptr<kq_executor> target;  // released outside the mutex
    uint64_t serial = 0;
    int count = 0;
    bool report_silent = false;
    std::string silent_name;
    int silent_thread_id = 0;
    kq_running_snapshot running;
    Clock::duration running_for{0};
    {
      std::lock_guard<std::mutex> lock(registry_mutex_);
      const auto it = registry_.upper_bound(cursor);
      if (it == registry_.end()) break;
      kq_executor* const executor = it->first;
      cursor = executor;
      // A thread that has made its last hook call cannot be stuck in one.
      if (kq_executor_access::ThreadDone(*executor)) continue;
      serial = it->second.serial;
      Entry& entry = it->second;
      running = kq_executor_access::Running(*executor).Read();
      const Clock::time_point now = Clock::now();
      Sample(entry, running, now);
      running_for = now - entry.seen_at;
      if (entry.count <= INT_MAX - kCountStep) entry.count += kCountStep;
      count = entry.count;
      const int timeout = timeout_.load();
      if (count >= timeout && !silent_seen) {
        // The kq_executor part lives while the mutex is held; the name is
        // copied because the report is sent after the unlock.
        silent_seen = report_silent = true;
        silent_name = executor->GetName();
        silent_thread_id = executor->GetThreadId();
      }
      if (count >= timeout && kq_executor_access::IsFullyBuilt(*executor)) {
        // Empty once the last owner has let go: its destruction has begun.
        target = executor->weak_from_this().lock();
      }
      if (!target) PostPing(*executor, serial);
    }
    const long long running_s = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::seconds>(running_for).count());
    std::string what;
    if (report_silent || target) what = Describe(running);
    // Before the hook: its reaction may end the process.
    if (report_silent) {
      feeds_.ExecutorSilent(silent_name, silent_thread_id, count, what,
                            running_s);
    }
    if (!target) continue;

    const int result = kq_executor_access::OnDeadLocked(*target, count);
    KQ_LOG_ERROR("%s (%d) DEAD LOCK ABORT ==> %d", target->GetName(),
                 target->GetThreadId(), result);
    KQ_LOG_ERROR("%s (%d) is running %s for %lld s", target->GetName(),
                 target->GetThreadId(), what.c_str(), running_s);
    React(result, target->GetThreadId(), __func__);
    // The counter is not reset: while the executor stays silent, every
    // later check reports it again with a larger count.
    PostPing(*target, serial);
  }
  if (CheckWatched(silent_seen)) silent_seen = true;
  // Only a check that ran to its end clears the verdict; one that an
  // exception cut short leaves it as it was or silent.
  if (!silent_seen) feeds_.AllAnswering();
}

int kq_executor_dbg::ExitStatusFor(int thread_id) {
  // exit() keeps the status's low 8 bits.
  return (thread_id & 0xff) != 0 ? thread_id : DEADLOCK_EXIT_FALLBACK_STATUS;
}

void kq_executor_dbg::React(int result, int thread_id, const char* caller) {
  if (result == DEADLOCK_ACTION_REBOOT) {
    const int status = std::system("reboot");
    if (status != 0) KQ_LOG_ERROR_AS(caller, "reboot failed %d", status);
  } else if (result != DEADLOCK_ACTION_IGNORE) {
    ExitProcess(ExitStatusFor(thread_id));
  }
}

void kq_executor_dbg::AddWatched(kq_watched* watched) {
  std::lock_guard<std::recursive_mutex> lock(watched_mutex_);
  watched_.push_back(watched);
}

void kq_executor_dbg::RemoveWatched(kq_watched* watched) {
  std::lock_guard<std::recursive_mutex> lock(watched_mutex_);
  watched_.erase(std::remove(watched_.begin(), watched_.end(), watched),
                 watched_.end());
}

bool kq_executor_dbg::CheckWatched(bool silent_seen) {
  struct reporter final : kq_stuck_report {
    reporter(kq_outside_feeds& f, bool s) : feeds(f), silent_seen(s) {}
    void Report(const char* name, int thread_id,
                std::chrono::milliseconds running, int result,
                const std::string& what) override {
      found = true;
      const long long ms = static_cast<long long>(running.count());
      if (!silent_seen) {
        silent_seen = true;
        feeds.ExecutorSilent(name, thread_id,
                             static_cast<int>(std::min(ms / 1000, 1LL << 30)),
                             what, ms / 1000);
      }
      KQ_LOG_ERROR("%s (%d) task running for %lld ms ==> %d", name, thread_id,
                   ms, result);
      KQ_LOG_ERROR("%s (%d) is running %s for %lld ms", name, thread_id,
                   what.c_str(), ms);
      React(result, thread_id, "DoCheck");
    }
    kq_outside_feeds& feeds;
    bool silent_seen;
    bool found = false;
  } report(feeds_, silent_seen);
  std::lock_guard<std::recursive_mutex> lock(watched_mutex_);
  // By index: a hook may add or remove entries (a removal then skips the
  // entry after it for this check).
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    watched_[i]->CheckStuck(report);
  }
  return report.found;
}

void kq_executor_dbg::PostPing(kq_executor& target, uint64_t serial) {
  // A loop that has ended never answers again: no ping piles up in it. A
  // daemon that is shutting down sends none.
  if (kq_executor_access::LoopEnded(target) || io_ctx_.stopped()) return;
  kq_executor* const executor = &target;
  const std::weak_ptr<kq_executor_dbg> self = weak_from_this();
  const Clock::time_point posted = Clock::now();
  pings_posted_.fetch_add(1);
  auto ping = [self, executor, serial, posted]() {
    const std::shared_ptr<kq_executor_dbg> daemon = self.lock();
    if (!daemon || daemon->io_ctx_.stopped()) return;
    // The acknowledgement runs on the daemon thread, which only runs while
    // the daemon exists, so a plain pointer suffices. It never touches the
    // executor.
    kq_executor_dbg* const raw = daemon.get();
    daemon->jobs_.Post([raw, executor, serial, posted]() {
      raw->ThAckProc(executor, serial, posted);
    });
  };
  kq_job_queue& jobs = kq_executor_access::Jobs(target);
  detail::kq_job* const job = jobs.Make<decltype(ping)>(std::move(ping));
  job->origin = detail::kq_origin::Library("a watchdog ping");
  jobs.Queue(job);
}

void kq_executor_dbg::ThAckProc(kq_executor* executor, uint64_t serial,
                                Clock::time_point posted) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(registry_mutex_);
  const auto it = registry_.find(executor);
  // A ping of an earlier executor at the same address answers nothing.
  if (it == registry_.end() || it->second.serial != serial) return;
  Entry& entry = it->second;
  entry.count = 0;
  entry.answered += 1;
  entry.last_round_trip = now - posted;
  entry.max_round_trip = std::max(entry.max_round_trip, entry.last_round_trip);
  entry.last_answer = now;
}

void kq_executor_dbg::Sample(Entry& entry, const kq_running_snapshot& snapshot,
                             Clock::time_point now) {
  if (entry.seen_seq != snapshot.seq || entry.seen_at == Clock::time_point()) {
    entry.seen_seq = snapshot.seq;
    entry.seen_at = now;
  }
}

kq_running_job kq_executor_dbg::RunningJob(const kq_executor& executor) {
  kq_running_job job;
  const kq_running_snapshot snapshot =
      kq_executor_access::Running(executor).Read();
  job.known = snapshot.seq != 0;
  job.what = Describe(snapshot);
  if (snapshot.kind == kq_origin::kSite ||
      (snapshot.kind == kRunningTimer && snapshot.what != nullptr)) {
    job.file = static_cast<const char*>(snapshot.what);
    job.function = snapshot.function;
    job.line = snapshot.line;
  }
  std::lock_guard<std::mutex> lock(registry_mutex_);
  const auto it = registry_.find(const_cast<kq_executor*>(&executor));
  if (it != registry_.end() && it->second.seen_seq == snapshot.seq &&
      snapshot.seq != 0 && !kq_executor_access::ThreadDone(executor)) {
    job.running = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::now() - it->second.seen_at);
  }
  return job;
}

kq_executor_stats kq_executor_dbg::Stats(const kq_executor* executor) {
  kq_executor_stats stats{};
  kq_executor_access::SlowJobs(*executor, &stats.slow_jobs,
                               &stats.longest_job_us);
  stats.longest_job_us /= 1000;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(registry_mutex_);
  const auto it = registry_.find(const_cast<kq_executor*>(executor));
  if (it == registry_.end()) return stats;
  const Entry& entry = it->second;
  const auto us = [](Clock::duration d) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  // Asked of the executor itself, not of the last check: right after Join()
  // the figures already say that it is no longer watched.
  const bool stopped = kq_executor_access::ThreadDone(*executor);
  stats.watched = !stopped;
  stats.pings_answered = entry.answered;
  stats.last_round_trip_us = us(entry.last_round_trip);
  stats.max_round_trip_us = us(entry.max_round_trip);
  stats.since_last_answer_us = stopped ? 0 : us(now - entry.last_answer);
  return stats;
}

void kq_executor::SetDeadLockDebugMode(bool enable, DeadLockAbortMode mode,
                                       int timeout) {
  kq_executor_dbg::Obtain().Configure(enable, mode, timeout);
}

namespace {

// The daemon when the deadlock watchdog is enabled; else null after one
// level 300 line on behalf of @p caller.
kq_executor_dbg* EnabledDaemon(const char* caller) {
  kq_executor_dbg* const daemon = kq_executor_dbg::Instance();
  if (daemon != nullptr && daemon->IsEnabled()) return daemon;
  KQ_LOG_ERROR_AS(caller, "the deadlock watchdog is not enabled");
  return nullptr;
}

}  // namespace

int kq_watchdog::EnableServiceWatchdog() {
  // The variables first: without them nothing is done, not even a log line.
  kq_outside_feeds::ServiceTarget target{};
  const int found = kq_outside_feeds::ReadServiceTarget(&target);
  if (found != SERVICE_WATCHDOG_FEEDING) return found;
  kq_executor_dbg* const daemon = EnabledDaemon(__func__);
  return daemon != nullptr ? daemon->Feeds().EnableService(target)
                           : SERVICE_WATCHDOG_FAILED;
}

int kq_watchdog::NotifyReady() {
  return kq_outside_feeds::Notify(__func__, "READY=1");
}

int kq_watchdog::NotifyStopping() {
  return kq_outside_feeds::Notify(__func__, "STOPPING=1");
}

int kq_watchdog::NotifyStatus(const char* text) {
  if (text == nullptr || std::strpbrk(text, "\r\n") != nullptr) {
    KQ_LOG_ERROR("invalid status text %s", text != nullptr ? text : "(null)");
    return SERVICE_NOTIFY_FAILED;
  }
  return kq_outside_feeds::Notify(__func__, std::string("STATUS=") + text);
}

int kq_watchdog::EnableHardwareWatchdog(const char* device, int timeout_s) {
  kq_executor_dbg* const daemon = EnabledDaemon(__func__);
  return daemon != nullptr ? daemon->Feeds().EnableDevice(
                                 device, timeout_s, g_check_period_ms.load())
                           : -1;
}

int kq_watchdog::DisableHardwareWatchdog() {
  // Also while the watchdog is disabled: an open device must stay closable.
  kq_executor_dbg* const daemon = kq_executor_dbg::Instance();
  if (daemon == nullptr) {
    KQ_LOG_ERROR("no watchdog device enabled");
    return -1;
  }
  return daemon->Feeds().DisableDevice();
}

kq_executor_stats kq_watchdog::GetStats(const kq_executor& executor) {
  kq_executor_dbg* const daemon = kq_executor_dbg::Instance();
  if (daemon != nullptr) return daemon->Stats(&executor);
  kq_executor_stats stats{};
  kq_executor_access::SlowJobs(executor, &stats.slow_jobs,
                               &stats.longest_job_us);
  stats.longest_job_us /= 1000;
  return stats;
}

kq_running_job kq_watchdog::GetRunningJob(const kq_executor& executor) {
  if (kq_executor_dbg* const daemon = kq_executor_dbg::Instance()) {
    return daemon->RunningJob(executor);
  }
  kq_running_job job;
  const kq_running_snapshot snapshot =
      kq_executor_access::Running(executor).Read();
  job.known = snapshot.seq != 0;
  job.what = Describe(snapshot);
  return job;
}

namespace watchdog {

void OnWatchedCreated(kq_watched* watched) {
  kq_executor_dbg* const daemon = kq_executor_dbg::Instance();
  if (daemon && daemon->IsEnabled()) daemon->AddWatched(watched);
}

void OnWatchedDestroying(kq_watched* watched) {
  if (kq_executor_dbg* const daemon = kq_executor_dbg::Instance()) {
    daemon->RemoveWatched(watched);
  }
}

void SetCheckPeriodForTesting(unsigned int period_ms) {
  g_check_period_ms.store(period_ms == 0 ? kCheckPeriodMs
                                         : std::min(period_ms, 65535u));
}

uint64_t ChecksDoneForTesting() {
  const kq_executor_dbg* const daemon = kq_executor_dbg::Instance();
  return daemon ? daemon->ChecksDone() : 0;
}

uint64_t PingsPostedForTesting() {
  const kq_executor_dbg* const daemon = kq_executor_dbg::Instance();
  return daemon ? daemon->PingsPosted() : 0;
}

std::size_t WatchedCountForTesting() {
  kq_executor_dbg* const daemon = kq_executor_dbg::Instance();
  return daemon ? daemon->WatchedCount() : 0;
}

void ThrowOnDaemonThreadForTesting(const char* what) {
  if (kq_executor_dbg* const daemon = kq_executor_dbg::Instance()) {
    daemon->ThrowForTesting(what);
  }
}

}  // namespace watchdog
}  // namespace osal
}  // namespace kq
