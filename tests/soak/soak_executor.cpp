// SPDX-License-Identifier: MIT
#include "soak_executor.h"

#include <csignal>
#include <stdexcept>

#include "soak_log.h"

namespace kq_soak {

using kq::osal::kq_timer_handle;
using kq::osal::TimerMode;

namespace {

std::atomic<int64_t> g_callbacks_live{0};

// Builds the executor with the standard allocator and sets its Life once
// its destruction, base class included, has returned: std::allocate_shared
// destroys the object through the allocator's destroy().
template <class T>
struct LifeAllocator {
  using value_type = T;
  explicit LifeAllocator(std::shared_ptr<Life> l) : life(std::move(l)) {}
  template <class U>
  LifeAllocator(const LifeAllocator<U>& other) : life(other.life) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  void destroy(U* p) {
    p->~U();
    life->destroyed.store(true);
  }
  template <class U>
  bool operator==(const LifeAllocator<U>& o) const {
    return life == o.life;
  }
  template <class U>
  bool operator!=(const LifeAllocator<U>& o) const {
    return life != o.life;
  }

  std::shared_ptr<Life> life;
};

bool IsOneShot(const TimerRec& rec) {
  return rec.form == TimerRec::kShort16OneShot ||
         rec.form == TimerRec::kChronoOneShot ||
         (rec.form == TimerRec::kCallback &&
          rec.mode == kq::osal::TIMER_MODE_ONE_SHOT);
}

}  // namespace

CallbackCounter::CallbackCounter() { g_callbacks_live.fetch_add(1); }
CallbackCounter::CallbackCounter(const CallbackCounter&) {
  g_callbacks_live.fetch_add(1);
}
CallbackCounter::~CallbackCounter() { g_callbacks_live.fetch_sub(1); }
int64_t CallbackCounter::Live() { return g_callbacks_live.load(); }

void TimerBook::StartOn(SoakExecutor& hub, TimerRec::Form form,
                        uint32_t interval_ms, TimerMode mode) {
  auto rec = std::make_shared<TimerRec>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rec->serial = next_serial_++;
  }
  rec->form = form;
  rec->mode = mode;
  rec->interval_ms = interval_ms;
  rec->started = Clock::now();
  void* const param =
      reinterpret_cast<void*>(static_cast<uintptr_t>(rec->serial));
  const milliseconds interval(interval_ms);
  bool started = false;
  switch (form) {
    case TimerRec::kShort16OneShot:
    case TimerRec::kShort16Repeat:
      rec->mode = form == TimerRec::kShort16Repeat
                      ? kq::osal::TIMER_MODE_REPEAT
                      : kq::osal::TIMER_MODE_ONE_SHOT;
      rec->id = hub.StartTimer(param, static_cast<uint16_t>(interval_ms),
                               form == TimerRec::kShort16Repeat);
      started = rec->id != nullptr;
      Count(form == TimerRec::kShort16Repeat ? "timer.start.16bit-repeat"
                                             : "timer.start.16bit-one-shot");
      break;
    case TimerRec::kChronoOneShot:
    case TimerRec::kChronoRepeat:
    case TimerRec::kChronoFixedRate:
      rec->mode =
          form == TimerRec::kChronoOneShot  ? kq::osal::TIMER_MODE_ONE_SHOT
          : form == TimerRec::kChronoRepeat ? kq::osal::TIMER_MODE_REPEAT
                                            : kq::osal::TIMER_MODE_FIXED_RATE;
      rec->handle = hub.StartTimer(param, interval, rec->mode);
      rec->id = rec->handle.id();
      started = rec->handle != nullptr;
      Count(form == TimerRec::kChronoOneShot ? "timer.start.chrono-one-shot"
            : form == TimerRec::kChronoRepeat
                ? "timer.start.chrono-repeat"
                : "timer.start.chrono-fixed-rate");
      break;
    case TimerRec::kCallback:
    default: {
      const uint64_t serial = rec->serial;
      SoakExecutor* const on = &hub;
      CallbackCounter counter;
      rec->handle = hub.StartTimer(interval, mode, [this, on, serial, counter] {
        static_cast<void>(counter);
        Notified(*on, serial);
      });
      rec->id = rec->handle.id();
      started = rec->handle != nullptr;
      Count("timer.start.callback");
      break;
    }
  }
  if (!started) {
    Finding("timer.start-refused", hub.GetName());
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  timers_[rec->serial] = std::move(rec);
}

void TimerBook::Notified(SoakExecutor& hub, uint64_t serial) {
  std::shared_ptr<TimerRec> rec;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = timers_.find(serial);
    if (it == timers_.end()) {
      Finding("timer.notified-after-stop",
              "timer " + std::to_string(serial) + " on " + hub.GetName() +
                  " notified after its stop was confirmed or after it ended");
      return;
    }
    rec = it->second;
    if (rec->form == TimerRec::kShort16OneShot) timers_.erase(it);
  }
  Count("timer.notified");
  const uint64_t fired = rec->fired.fetch_add(1) + 1;
  if (IsOneShot(*rec)) {
    if (fired > 1) {
      Finding("timer.one-shot-twice",
              "timer " + std::to_string(serial) + " on " + hub.GetName());
    }
    return;
  }
  // A repeating timer never notifies more often than its grid allows
  // (missed grid points are coalesced, never replayed).
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - rec->started)
          .count();
  const double allowed = elapsed_ms / rec->interval_ms + 2;
  if (static_cast<double>(fired) > allowed) {
    Finding("timer.burst", "timer " + std::to_string(serial) + " (mode " +
                               std::to_string(rec->mode) + ", " +
                               std::to_string(rec->interval_ms) +
                               " ms) fired " + std::to_string(fired) +
                               " times in " + std::to_string(elapsed_ms) +
                               " ms");
  }
  // Before any stop was posted the timer is active for sure.
  if (rec->phase.load() == 0 && fired % 8 == 1) {
    Count("timer.repeat-query");
    const bool repeat = rec->form == TimerRec::kShort16Repeat
                            ? hub.IsTimerRepeat(rec->id)
                            : hub.IsTimerRepeat(rec->handle);
    if (!repeat) {
      Finding("timer.repeat-flag",
              "IsTimerRepeat false for a repeating timer on " +
                  std::string(hub.GetName()));
    }
  }
}

std::shared_ptr<TimerRec> TimerBook::ClaimOne(uint64_t pick) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timers_.empty()) return nullptr;
  auto it = timers_.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(pick % timers_.size()));
  for (std::size_t i = 0; i < timers_.size(); ++i) {
    TimerRec& rec = *it->second;
    if (rec.form != TimerRec::kShort16OneShot && rec.phase.load() == 0) {
      bool expected = false;
      if (rec.claimed.compare_exchange_strong(expected, true)) {
        rec.phase.store(1);
        return it->second;
      }
    }
    if (++it == timers_.end()) it = timers_.begin();
  }
  return nullptr;
}

void TimerBook::ConfirmStop(SoakExecutor& hub, std::shared_ptr<TimerRec> rec) {
  // The first marker runs after the stop; a completion already queued when
  // the stop ran may still notify after it, but not after a second marker
  // posted from the first.
  SoakExecutor* const on = &hub;
  on->Post([this, on, rec] {
    rec->phase.store(2);
    on->Post([this, rec] {
      rec->phase.store(3);
      std::lock_guard<std::mutex> lock(mutex_);
      timers_.erase(rec->serial);
    });
  });
}

void TimerBook::CheckLate() {
  const Clock::time_point now = Clock::now();
  std::vector<std::string> late;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      const TimerRec& rec = *it->second;
      if (rec.form == TimerRec::kShort16OneShot && rec.fired.load() == 0 &&
          now - rec.started > milliseconds(rec.interval_ms) +
                                  Settings().Bound(milliseconds(10000))) {
        late.push_back(std::to_string(rec.serial));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& serial : late) {
    Finding("timer.one-shot-late",
            "16-bit one-shot timer " + serial + " never notified");
  }
}

std::size_t TimerBook::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.size();
}

std::vector<std::shared_ptr<TimerRec>> TimerBook::ClaimAll() {
  std::vector<std::shared_ptr<TimerRec>> all;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : timers_) {
    TimerRec& rec = *entry.second;
    bool expected = false;
    if (rec.form != TimerRec::kShort16OneShot &&
        rec.claimed.compare_exchange_strong(expected, true)) {
      rec.phase.store(1);
      all.push_back(entry.second);
    }
  }
  return all;
}

SoakExecutor::SoakExecutor(const ExecutorSpec& spec,
                           std::shared_ptr<Tally> tally)
    : kq_executor(spec.name.c_str(), false),
      role_(spec.role),
      tally_(std::move(tally)) {}

uint64_t SoakExecutor::Signals(int signo) const {
  return signo == SIGUSR1 ? usr1_.load() : usr2_.load();
}

bool SoakExecutor::OnThreadInit() {
  switch (role_) {
    case Role::kRefuseInit:
      return false;
    case Role::kThrowInit:
      Count("executor.init-thrown");
      throw std::runtime_error(kDeliberateThrow);
    case Role::kSignalHub:
      HookSignal(SIGUSR1);
      HookSignal(SIGUSR2);
      return true;
    default:
      return true;
  }
}

void SoakExecutor::OnThreadExit() {
  if (exited_.exchange(true)) Finding("executor.exit-twice", GetName());
}

void SoakExecutor::OnTimer(const void*, void* param) {
  timers_.Notified(*this,
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(param)));
}

int SoakExecutor::OnSignal(int signo) {
  if (role_ != Role::kSignalHub || (signo != SIGUSR1 && signo != SIGUSR2)) {
    Finding("signal.unexpected",
            std::string(GetName()) + " got signal " + std::to_string(signo));
  }
  (signo == SIGUSR1 ? usr1_ : usr2_).fetch_add(1);
  return 1;
}

int SoakExecutor::OnDeadLocked(int count) {
  deadlocks_.fetch_add(1);
  if (role_ != Role::kStall) {
    Finding("watchdog.deadlock-unexpected", std::string(GetName()) +
                                                " reported silent for " +
                                                std::to_string(count) + " s");
  }
  return kq::osal::DEADLOCK_ACTION_IGNORE;
}

std::shared_ptr<SoakExecutor> CreateExecutor(const ExecutorSpec& spec,
                                             std::shared_ptr<Tally> tally,
                                             std::shared_ptr<Life> life) {
  auto executor = std::allocate_shared<SoakExecutor>(
      LifeAllocator<SoakExecutor>(std::move(life)), spec, std::move(tally));
  switch (spec.lane) {
    case JobLane::kDefault:
      break;  // the shared lane
    case JobLane::kBatched:
      if (executor->SetJobLane(kq::osal::JOB_LANE_BATCHED) != 0) {
        Finding("setup", spec.name + ": SetJobLane() refused before Run()");
      }
      break;
  }
  return executor;
}

}  // namespace kq_soak
