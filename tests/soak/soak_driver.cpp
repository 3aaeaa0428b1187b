// SPDX-License-Identifier: MIT
#include "soak_driver.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kq_osal/async_process.h"
#include "kq_osal/base.h"
#include "soak_log.h"

namespace kq_soak {

using namespace kq::osal;

namespace {

// A row of the table that Step() draws from. The weight is a share of the table's sum, not a
// percentage, and the name is the one Config::Enabled() is asked about.
struct Activity {
  const char* name;
  int weight;
  void (Driver::*run)();
};

// Pool tasks and continuations carry this value back.
uint64_t Reply(uint64_t serial) { return serial * 5 + 1; }

// SIGTERM ends a child that does not ignore it. Under qemu-user a SIGTERM
// that reaches the child before its exec() is taken by the emulator and
// lost with the exec (the kernel would keep it pending), so the kill_grace
// SIGKILL ends the child instead; both are counted.
bool EndedByTerm(int term_signal) {
  // Anything other than SIGTERM lands in the second counter, so callers must still look at the
  // return value to know whether the end was acceptable.
  Count(term_signal == SIGTERM ? "process.ended-by-sigterm"
                               : "process.ended-by-sigkill-after-grace");
  // SIGKILL is accepted only in an emulated run; on the host it makes the caller report a finding.
  return term_signal == SIGTERM ||
         (Settings().emulated && term_signal == SIGKILL);
}

// Tells a job that was refused or destroyed unrun, whose promise broke, from other future errors,
// which the callers report as findings.
bool BrokenPromise(const std::future_error& e) {
  return e.code() == std::make_error_code(std::future_errc::broken_promise);
}

// Retries only when a signal interrupts the call. A short write is returned as it is, and a full
// non-blocking descriptor gives -1, so callers must add up what was returned and not what they
// asked for.
ssize_t WriteAll(int fd, const void* data, size_t n) {
  for (;;) {
    const ssize_t r = ::write(fd, data, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Retries only on EINTR. On the non-blocking descriptors used here -1 also means "nothing to read
// now", which is what ends the drain loop in EndFdItem().
ssize_t ReadSome(int fd, void* data, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, data, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

// A descriptor watched on a hub: an eventfd or a pipe, written by the
// driver and read by the watch's callback.
struct Driver::FdItem {
  kq_fd_watch watch;
  Hub* hub = nullptr;
  bool is_eventfd = true;
  // For an eventfd both descriptors are the same number, so whoever closes them must compare them
  // first and close once.
  int read_fd = -1;
  int write_fd = -1;
  // Counted in the descriptor's own unit: the sum of the values added to an eventfd, or the bytes
  // that went into a pipe. Only writes that succeeded are added.
  uint64_t written = 0;
  // Shared with the watch's callback, which holds its own reference and so never touches a freed
  // counter, even if it runs after the item is gone.
  std::shared_ptr<std::atomic<uint64_t>> read =
      std::make_shared<std::atomic<uint64_t>>(0);
  // Set once Stop() has returned. A callback that sees it true has run too late and reports a
  // finding.
  std::shared_ptr<std::atomic<bool>> stopped =
      std::make_shared<std::atomic<bool>>(false);
  // Turns left in which the driver writes; the turn that finds none left ends the item.
  int writes_left = 0;
};

// A file in the driver's own folder, watched on a hub; the driver changes
// it and waits for the matching report.
struct Driver::FileItem {
  kq_file_watch watch;
  Hub* hub = nullptr;
  std::string dir;
  std::string path;
  // What the driver's last change left behind. It decides whether the next change has to be a
  // creation.
  bool exists = false;
  unsigned awaiting = 0;  // the bit the last change must be reported with
  Clock::time_point changed_at;
  // Handed to the watch at Start() and added to the time a report may take.
  milliseconds settle{0};
  // The callback ORs event bits in and the driver clears them before each change, so several
  // callbacks can add up to the one awaited bit.
  std::shared_ptr<std::atomic<unsigned>> seen =
      std::make_shared<std::atomic<unsigned>>(0);
  std::shared_ptr<std::atomic<bool>> stopped =
      std::make_shared<std::atomic<bool>>(false);
  int changes_left = 0;
};

// Also holds three names that Step() has no row for: "stall", "stuck" and "watchdog". An activity
// added to Step()'s table needs its name here as well.
const std::vector<std::string>& ActivityNames() {
  static const std::vector<std::string> names = {
      "invoke",    "post",      "call",  "invokable", "timer",   "signal",
      "event",     "semaphore", "pool",  "poolchurn", "process", "fdwatch",
      "filewatch", "delayed",   "churn", "stall",     "stuck",   "watchdog"};
  return names;
}

// The seed fixes the sequence of random draws. What a draw leads to still depends on shared state
// and timing, for example on which churned executors exist at that moment.
Driver::Driver(World& world, int index, uint64_t seed)
    : world_(world), index_(index), rng_(seed) {}

// Defined here because FdItem and FileItem are complete types only in this source file, and
// destroying the items a driver owns needs the complete types.
Driver::~Driver() = default;

// Returns as soon as a step ends with the stop flag set and leaves calls, timed posts, watches and
// owned executors outstanding. Finish() settles those.
void Driver::Run() {
  const Config& config = Settings();
  while (!world_.stop.IsSet()) {
    Step();
    ++steps_;
    // Every 16th step looks through the outstanding work without waiting, so the lists stay short
    // and an overdue answer is reported during the run.
    if ((steps_ & 15) == 0) CheckPending(false);
    // A draw of 250 with a load divisor of 4 sleeps 1000 microseconds. The product is cut to whole
    // microseconds, and 0 skips the sleep.
    const int pause_us =
        static_cast<int>(rng_.Between(0, 400) * config.load_divisor);
    if (pause_us > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  }
  Count("driver.steps", steps_);
}

// Draws one activity by weight and runs it. Each activity either finishes its check at once or
// leaves a record for a later turn or for CheckPending().
void Driver::Step() {
  static const Activity kActivities[] = {
      {"invoke", 12, &Driver::DoInvoke},
      {"post", 14, &Driver::DoPost},
      {"call", 8, &Driver::DoCall},
      {"invokable", 8, &Driver::DoInvokable},
      {"timer", 10, &Driver::DoTimer},
      {"signal", 1, &Driver::DoSignal},
      {"event", 8, &Driver::DoEvent},
      {"semaphore", 6, &Driver::DoSemaphore},
      {"pool", 8, &Driver::DoPool},
      {"poolchurn", 1, &Driver::DoPoolChurn},
      {"process", 2, &Driver::DoProcess},
      {"fdwatch", 5, &Driver::DoFdWatch},
      {"filewatch", 3, &Driver::DoFileWatch},
      {"delayed", 8, &Driver::DoDelayed},
      {"churn", 3, &Driver::DoChurn},
  };
  // The weights add up to 97, so the draw is 0 to 96. A draw of 30 passes "invoke" (30 - 12 = 18)
  // and "post" (18 - 14 = 4) and stops at "call", since 4 < 8.
  int total = 0;
  for (const Activity& a : kActivities) total += a.weight;
  int pick = rng_.Between(0, total - 1);
  for (const Activity& a : kActivities) {
    if (pick < a.weight) {
      // A switched-off activity still uses up its turn. The draw is not passed on, so switching
      // one off does not make the others more frequent.
      if (Settings().Enabled(a.name)) (this->*a.run)();
      return;
    }
    pick -= a.weight;
  }
}

// Needs at least one hub: with an empty list the range would be 0 to -1, which the distribution
// does not allow.
Hub& Driver::PickHub() {
  return *world_.hubs[static_cast<size_t>(
      rng_.Between(0, static_cast<int>(world_.hubs.size()) - 1))];
}

// Half of the draws try a churned executor and fall back to a hub when there is none. The flag in
// the result says which it is, because a refusal is normal from an executor that may be quitting
// and a finding from a hub.
Driver::Target Driver::PickTarget() {
  if (rng_.Chance(0.5)) {
    std::lock_guard<std::mutex> lock(world_.churn_mutex);
    if (!world_.churn.empty()) {
      const size_t i = static_cast<size_t>(rng_.Next() % world_.churn.size());
      // The reference is taken under the lock, so the executor stays alive for the caller even if
      // its owner removes it from the list right afterwards.
      return Target{world_.churn[i], false};
    }
  }
  return Target{PickHub().exec, true};
}

void Driver::DoInvoke() {
  Target t = PickTarget();
  // Cut to 32 bits to fit the record. It serves only as a varying pattern, so wrapping does no
  // harm.
  const uint32_t serial = static_cast<uint32_t>(world_.serial.fetch_add(1));
  TokenPtr token = MakeToken(t.exec->tally_ptr(), "invoke");
  int rc;
  if (rng_.Chance(0.7)) {
    Count("invoke.short");
    rc = t.exec->Invoke(
        [token](const kq_mq_msg& m) {
          // On a second run the token has already reported the finding, so the contents are not
          // checked again.
          if (!token->Run()) return 0;
          // The second parameter is the bitwise complement of the first, so a change to either
          // one, or a swap with a stale record, breaks the relation.
          if (m.type != 0x50a4 || m.param2 != ~m.param1) {
            Finding("invoke.message", "the 12-byte record arrived changed");
          }
          return 0;
        },
        kq_mq_msg{0x50a4, serial, ~serial});
  } else {
    Count("invoke.extended");
    kq_mq_msg_ex m{};
    m.type = serial;
    // Covers both ends: 0 sends a record without data, and the largest value fills the array
    // completely.
    m.length = static_cast<uint32_t>(rng_.Between(0, sizeof m.data));
    for (uint32_t i = 0; i < m.length; ++i) {
      // Each byte depends on its index and on the serial, kept to 8 bits. Serial 10 gives 10, 17,
      // 24 and so on. The serial travels in the type field, so the receiver can rebuild the
      // pattern from the record alone.
      m.data[i] = static_cast<uint8_t>(i * 7 + serial);
    }
    rc = t.exec->Invoke(
        [token](const kq_mq_msg_ex& got) {
          if (!token->Run()) return 0;
          // The length is checked before any byte is read, so a damaged length cannot lead the
          // loop past the array.
          bool same = got.length <= sizeof got.data;
          for (uint32_t i = 0; same && i < got.length; ++i) {
            same = got.data[i] == static_cast<uint8_t>(i * 7 + got.type);
          }
          if (!same)
            Finding("invoke.message", "the 280-byte record arrived changed");
          return 0;
        },
        m);
    // The copy was taken: scribbling on ours must not reach the job.
    std::memset(m.data, 0xee, sizeof m.data);
  }
  // Unlike a refused post, a nonzero result is a finding for churned executors too.
  if (rc != 0)
    Finding("invoke.result", "Invoke returned " + std::to_string(rc));
}

void Driver::DoPost() {
  Target t = PickTarget();
  TokenPtr token = MakeToken(t.exec->tally_ptr(), "post");
  // About 3 in 100 jobs throw. Run() comes before the throw, so such a job still counts as run in
  // the tally.
  const bool throws = rng_.Chance(0.03);
  const bool ok = t.exec->Post([token, throws] {
    if (!token->Run()) return;
    if (throws) {
      Count("post.thrown");
      throw std::runtime_error(kDeliberateThrow);
    }
  });
  // A refused job's token is released unrun, so the refusal has to be entered in the tally too;
  // otherwise it would look like a job that was queued and then destroyed.
  Count(ok ? "post.accepted" : "post.refused");
  if (!ok) {
    t.exec->tally().refused_post.fetch_add(1);
    if (t.hub) Finding("post.refused-by-hub", t.exec->GetName());
  }
}

void Driver::DoCall() {
  Target t = PickTarget();
  const uint64_t serial = world_.serial.fetch_add(1);
  TokenPtr token = MakeToken(t.exec->tally_ptr(), "call");
  std::future<uint64_t> f = t.exec->Call([token, serial]() -> uint64_t {
    token->Run();
    return Reply(serial);
  });
  // Only a call to a churned executor may break later, because that executor can end with the call
  // still queued. The name is copied as text for messages, since the executor may be gone when the
  // answer is checked.
  PendingCall call{std::move(f), Reply(serial), !t.hub,
                   Clock::now() + Settings().Bound(milliseconds(30000)),
                   t.exec->GetName()};
  // A refusal is ready at once; a queued call cannot be broken while this
  // thread holds a reference to its executor.
  if (call.future.wait_for(milliseconds(0)) == std::future_status::ready) {
    try {
      const uint64_t v = call.future.get();
      Count("call.answered");
      // Being ready at once does not have to mean refused: the loop may already have run the job,
      // so the value is checked here as well.
      if (v != call.expected) Finding("call.value", call.where);
    } catch (const std::future_error& e) {
      if (!BrokenPromise(e)) Finding("call.error", e.what());
      Count("call.refused");
      t.exec->tally().refused_call.fetch_add(1);
      if (t.hub) Finding("call.refused-by-hub", call.where);
    }
    return;
  }
  // Still open: CheckPending() collects the answer or reports it once the deadline has passed.
  calls_.push_back(std::move(call));
}

void Driver::DoInvokable() {
  Target t = PickTarget();
  Hub* hub = nullptr;
  if (t.hub) {
    for (auto& h : world_.hubs) {
      // Finds the hub that owns the chosen executor by comparing pointers, since the target
      // carries only the executor.
      if (h->exec == t.exec) hub = h.get();
    }
  }
  // The hubs keep one invokable for the run; the churned executors get one
  // for this call only (it holds a share of its executor meanwhile).
  std::unique_ptr<kq_invokable> own;
  // The reference points either at the hub's long-lived object or at the one held by "own". That
  // one lives until the method returns, so it covers the call below.
  const kq_invokable& invokable =
      hub != nullptr ? *hub->invokable
                     : *(own = std::make_unique<kq_invokable>(t.exec));
  TokenPtr token = MakeToken(t.exec->tally_ptr(), "invokable");
  const uint32_t value = static_cast<uint32_t>(world_.serial.fetch_add(1));
  if (rng_.Chance(0.5)) {
    Count("invokable.ptr");
    // Passed through as a bare pointer. The job captures the token itself, which keeps the address
    // valid for the comparison.
    Token* const expected = token.get();
    invokable.InvokePtr(
        [token, value](uint32_t got, void* data) {
          if (!token->Run()) return 0;
          if (got != value || data != token.get()) {
            Finding("invokable.ptr", "value or pointer changed");
          }
          return 0;
        },
        value, expected);
  } else {
    Count("invokable.copy");
    char buf[96];
    const uint32_t length = static_cast<uint32_t>(rng_.Between(0, sizeof buf));
    // The bytes count up from the value and wrap at 8 bits, so the job can recompute them from the
    // value it receives.
    for (uint32_t i = 0; i < length; ++i) buf[i] = static_cast<char>(value + i);
    invokable.Invoke(
        [token, value](uint32_t got, const void* data, uint32_t n) {
          if (!token->Run()) return 0;
          const char* bytes = static_cast<const char*>(data);
          // The pointer must be null exactly when the length is 0; the sender passes null in that
          // case.
          bool same = got == value && (n == 0) == (data == nullptr);
          for (uint32_t i = 0; same && i < n; ++i) {
            same = bytes[i] == static_cast<char>(value + i);
          }
          if (!same) Finding("invokable.copy", "the copied bytes changed");
          return 0;
        },
        value, length == 0 ? nullptr : buf, length);
    // Wipes the buffer as soon as Invoke() returns. A job that read this memory instead of a copy
    // would find zeros and fail the comparison.
    std::memset(buf, 0, sizeof buf);
  }
}

// Either starts a timer on a hub or claims a running one and stops it. Stopping is tried from
// three kinds of thread, because each has a different order relative to the timer's own callbacks.
void Driver::DoTimer() {
  Hub& hub = PickHub();
  // The jobs below carry this bare pointer, one of them on another hub's loop. The hubs therefore
  // have to outlive every job posted from here.
  SoakExecutor* const exec = hub.exec.get();
  // From 48 running timers on, a hub gets no more of them and the turn goes to stopping one.
  if (rng_.Chance(0.5) && hub.exec->timers().Running() < 48) {
    const auto form =
        static_cast<TimerRec::Form>(rng_.Between(0, TimerRec::kForms - 1));
    const uint32_t interval = static_cast<uint32_t>(rng_.Between(1, 40));
    const auto mode = static_cast<TimerMode>(rng_.Between(0, 2));
    // Timers start on the executor's own thread only.
    exec->Post([exec, form, interval, mode] {
      exec->timers().StartOn(*exec, form, interval, mode);
    });
    return;
  }
  // Claiming comes before stopping, so the turn works on a record handed to it by the hub's
  // timers; with nothing to claim the turn is over.
  std::shared_ptr<TimerRec> rec = exec->timers().ClaimOne(rng_.Next());
  if (!rec) return;
  Count("timer.stop");
  const int from = rng_.Between(0, 9);
  const auto stop = [exec, rec] {
    // This form is stopped by its id, the other forms by their handle.
    if (rec->form == TimerRec::kShort16Repeat) {
      exec->StopTimer(rec->id);
    } else {
      exec->StopTimer(rec->handle);
    }
    // Called straight after StopTimer() on the same thread, so the confirmation speaks of a stop
    // call that has already returned.
    exec->timers().ConfirmStop(*exec, rec);
  };
  // Draws 0 to 6 stop from this driver thread, 7 and 8 from the timer's own loop, and 9 from a hub
  // picked afresh, which can turn out to be the same one.
  if (from < 7) {
    Count("timer.stop.from-driver");
    stop();
  } else if (from < 9) {
    Count("timer.stop.from-own-loop");
    exec->Post(stop);
  } else {
    Count("timer.stop.from-other-loop");
    PickHub().exec->Post(stop);
  }
}

// The signals go to the whole process. Ordinary signals of the same number merge while one is
// pending, so fewer reports than sends are normal and more are not.
void Driver::DoSignal() {
  const bool usr1 = rng_.Chance(0.5);
  // Counted before it is sent: a report never outruns its count.
  (usr1 ? world_.signals_sent_usr1 : world_.signals_sent_usr2).fetch_add(1);
  Count(usr1 ? "signal.sent.usr1" : "signal.sent.usr2");
  ::kill(::getpid(), usr1 ? SIGUSR1 : SIGUSR2);
}

// Half of the turns register a wait, three in ten wake one waiter and two in ten wake them all.
// The map of open waits is shared with the completions, which run outside this thread.
void Driver::DoEvent() {
  Hub& hub = PickHub();
  const int r = rng_.Between(0, 9);
  if (r < 5) {
    uint64_t id;
    size_t waiting;
    {
      std::lock_guard<std::mutex> lock(hub.waits_mutex);
      id = hub.next_wait++;
      // Entered before async_wait(), so a completion that comes immediately finds its id. The
      // other way round it would look like a second completion.
      hub.waits[id] = Clock::now();
      waiting = hub.waits.size();
    }
    Count("event.wait");
    Hub* const h = &hub;
    hub.event->async_wait([h, id](const std::error_code& ec) {
      size_t erased;
      {
        std::lock_guard<std::mutex> lock(h->waits_mutex);
        erased = h->waits.erase(id);
      }
      // The first completion removes the id, so a removal that finds nothing means this wait was
      // completed more than once.
      if (erased != 1)
        Finding("event.completed-twice", "wait " + std::to_string(id));
      // ECANCELED is the code a notified wait is expected to finish with; every other code,
      // success included, is a finding.
      if (ec.value() != ECANCELED) {
        Finding("event.error", "a wait completed with " + ec.message());
      }
      Count("event.completed");
      return 0;
    });
    // One wait in five is followed by a notification to all. The 256 limit forces one when a hub
    // has gathered too many waits, which keeps the map from growing without end.
    if (r == 0 || waiting > 256) {
      // A wait registered before a notification begins is reached by it.
      hub.event->notify_all();
      Count("event.notify-all");
      // Remembers the id that has to vanish from the hub's map by the deadline. CheckPending()
      // does the looking, so this step does not block.
      reaches_.push_back(EventReach{
          &hub, id, Clock::now() + Settings().Bound(milliseconds(10000))});
    }
  } else if (r < 8) {
    Count("event.notify-one");
    hub.event->notify_one();
  } else {
    Count("event.notify-all");
    hub.event->notify_all();
  }
}

void Driver::DoSemaphore() {
  const int r = rng_.Between(0, 9);
  if (r < 7) {
    // Counted before the post, so a waiter that is woken at once never makes the taken count run
    // ahead of this one.
    world_.semaphore_posted.fetch_add(1);
    world_.semaphore.Post();
    Count("semaphore.post");
  } else if (r < 8) {
    // PostAll() is entered as one post, the same as Post().
    world_.semaphore_posted.fetch_add(1);
    world_.semaphore.PostAll();
    Count("semaphore.post-all");
  } else {
    // Only a return of 1 means a unit was taken and must be counted; it balances a post that no
    // waiter will see.
    if (world_.semaphore.TryWait() == 1) {
      world_.semaphore_taken.fetch_add(1);
      Count("semaphore.try-taken");
    } else {
      Count("semaphore.try-empty");
    }
  }
}

// Hands one task to the shared pool, half the time with a future and half the time with a
// continuation on a hub. One task in ten throws, to see the failure carried back on both ways.
void Driver::DoPool() {
  if (!world_.pool) return;
  const uint64_t serial = world_.serial.fetch_add(1);
  const bool throws = rng_.Chance(0.1);
  // The last argument marks a token that never passes through an executor's queue, so if it stays
  // unrun it is kept out of that executor's count.
  TokenPtr task = MakeToken(world_.pool_tally, "pool.task", true);
  const auto fn = [task, serial, throws]() -> uint64_t {
    task->Run();
    if (throws) throw std::runtime_error("soak task failure");
    return Reply(serial);
  };
  if (rng_.Chance(0.5)) {
    std::future<uint64_t> f = world_.pool->Submit(fn);
    // A future that is ready at once can be a refusal or a task already finished, so the value,
    // the broken promise and the task's own exception are told apart here.
    if (f.wait_for(milliseconds(0)) == std::future_status::ready) {
      try {
        if (f.get() != Reply(serial)) Finding("pool.value", "soak-pool");
        Count("pool.answered");
      } catch (const std::future_error& e) {
        if (!BrokenPromise(e)) Finding("pool.error", e.what());
        Count("pool.refused");
      } catch (const std::runtime_error& e) {
        if (!throws) Finding("pool.error", e.what());
        Count("pool.threw");
      }
      return;
    }
    Count("pool.submit");
    // An expected value of 0 stands for a task that throws. Reply() gives 5 * serial + 1, so
    // serial 0 already gives 1 and ordinary tasks stay apart from it. The task may not break
    // later, because a refusal would have been ready above.
    submits_.push_back(PendingCall{
        std::move(f), throws ? 0 : Reply(serial), false,
        Clock::now() + Settings().Bound(milliseconds(60000)), "soak-pool"});
    return;
  }
  Hub& hub = PickHub();
  // The continuation is tallied with the hub that runs it, while the task is tallied with the
  // pool. One submission therefore makes two tokens.
  TokenPtr cont = MakeToken(hub.exec->tally_ptr(), "pool.continuation");
  const bool ok = world_.pool->Submit(
      fn, hub.exec, [cont, serial, throws](kq_work_result<uint64_t>& r) {
        if (!cont->Run()) return;
        // A result must hold a value exactly when the task did not throw. With throws true and a
        // value present both sides are true, which is reported; the value itself is read only when
        // there is one.
        if (r.HasValue() == throws ||
            (r.HasValue() && r.Value() != Reply(serial))) {
          Finding("pool.continuation",
                  "wrong result for task " + std::to_string(serial));
        }
        Count("pool.continued");
      });
  Count(ok ? "pool.submit-continued" : "pool.refused");
}

// Runs the whole life of a small pool within one step: create, fill, stop, try a late task, join,
// then balance the books. Every task must end up as answered, dropped or refused, with nothing
// left over.
void Driver::DoPoolChurn() {
  if (!TakeThreadSlot()) return;
  // The name also picks this pool's lines out of the log further down. Serial 123456 gives
  // "soak-p23456".
  const std::string name =
      "soak-p" + std::to_string(world_.serial.fetch_add(1) % 100000);
  kq_worker_pool_options options;
  options.threads = rng_.Between(1, 2);
  // Up to 12 tasks go to one or two threads, so this limit can be reached and some submissions
  // refused. That is wanted, and the balance below allows for it.
  options.queue_limit = 8;
  std::unique_ptr<kq_worker_pool> pool =
      kq_worker_pool::Create(name.c_str(), options);
  if (!pool) {
    Finding("poolchurn.create", name);
    return;
  }
  Count("poolchurn.pools");
  auto tally = std::make_shared<Tally>(name);
  std::vector<std::future<uint64_t>> futures;
  uint64_t refused = 0;
  const int tasks = rng_.Between(0, 12);
  for (int i = 0; i < tasks; ++i) {
    TokenPtr task = MakeToken(tally, "poolchurn.task", true);
    const int sleep_ms = rng_.Between(0, 3);
    std::future<uint64_t> f = pool->Submit([task, sleep_ms, i]() -> uint64_t {
      task->Run();
      if (sleep_ms > 0) kq::osal::sleep_ms(static_cast<unsigned>(sleep_ms));
      return Reply(static_cast<uint64_t>(i));
    });
    futures.push_back(std::move(f));
  }
  const bool drop = rng_.Chance(0.5);
  // Stop() returns how many queued tasks it dropped. A draining stop must return 0, and a negative
  // value is a failure in either mode.
  const int dropped =
      pool->Stop(drop ? WORKER_POOL_STOP_DROP : WORKER_POOL_STOP_DRAIN);
  if (dropped < 0 || (!drop && dropped != 0)) {
    Finding("poolchurn.stop",
            name + " Stop returned " + std::to_string(dropped));
  }
  // After Stop() every Submit is refused at once.
  TokenPtr late = MakeToken(tally, "poolchurn.late", true);
  std::future<uint64_t> after = pool->Submit([late]() -> uint64_t {
    late->Run();
    return 0;
  });
  // Stays false when the future is not ready, or when it delivers a value; only a broken promise
  // proves the refusal.
  bool late_refused = false;
  try {
    if (after.wait_for(milliseconds(0)) == std::future_status::ready)
      after.get();
  } catch (const std::future_error& e) {
    late_refused = BrokenPromise(e);
  }
  if (!late_refused)
    Finding("poolchurn.after-stop", name + " took a task after Stop()");
  if (!pool->Join(Settings().Bound(milliseconds(10000)))) {
    Finding("poolchurn.join", name + " did not end within the bound");
    // Leaked on purpose: its destructor would wait without a bound.
    pool.release();
    return;
  }
  uint64_t answered = 0, broken = 0;
  for (auto& f : futures) {
    // After a successful Join() no thread is left that could still answer, so a future that is not
    // ready now never will be.
    if (f.wait_for(milliseconds(0)) != std::future_status::ready) {
      Finding("poolchurn.unanswered", name);
      continue;
    }
    try {
      f.get();
      ++answered;
    } catch (const std::future_error& e) {
      if (!BrokenPromise(e)) Finding("poolchurn.error", e.what());
      ++broken;
    }
  }
  // The pool and the late task's token are released before the log lines and the tally are read,
  // so their destructors have finished by then.
  pool.reset();
  late.reset();
  // Full-queue refusals break at once too; they were logged as such.
  const NamedLines lines = TakeNamedLines(name);
  refused = lines.queue_full;
  // For example, 12 tasks with 3 refused as full and 4 dropped must leave 7 broken futures and 5
  // answers.
  if (broken != refused + static_cast<uint64_t>(dropped)) {
    Finding("poolchurn.accounting",
            name + ": " + std::to_string(broken) + " broken futures, " +
                std::to_string(dropped) + " dropped and " +
                std::to_string(refused) + " refused as full");
  }
  if (lines.submit_stopped != 1) {
    Finding("poolchurn.lines",
            name + ": " + std::to_string(lines.submit_stopped) +
                " \"has stopped\" lines for one late Submit");
  }
  // The late task shares this tally, so if it had run after all, the count would be one above the
  // answers.
  if (tally->ran.load() != answered) {
    Finding("poolchurn.accounting",
            name + ": tasks run " + std::to_string(tally->ran.load()) +
                ", answered " + std::to_string(answered));
  }
  Count("poolchurn.answered", answered);
  Count("poolchurn.broken", broken);
}

// Starts one child in one of seven ways and lets the completion judge the result for that way. The
// number in flight and the records of open children are shared by all drivers and guarded apart
// from each other: one atomic, one mutex.
void Driver::DoProcess() {
  const Config& config = Settings();
  const int limit = config.load_divisor > 1 ? 4 : 12;
  if (world_.processes_in_flight.load() >= limit) return;
  Hub& hub = PickHub();
  const int variant = rng_.Between(0, 6);
  t_kq_process_options options;
  // Shared with both callbacks, because the lines and the completion arrive after this method may
  // have returned.
  struct Lines {
    std::atomic<int> n{0};
  };
  auto lines = std::make_shared<Lines>();
  switch (variant) {
    case 0:
      options.argv = {"/bin/true"};
      break;
    case 1:
      options.argv = {"echo soak-out; echo soak-err >&2"};
      options.shell = true;
      break;
    case 2:
      options.argv = {"/bin/sleep", "5"};
      // The child would sleep 5 seconds, so the timeout always comes first. The long grace leaves
      // SIGTERM ample time to end it before SIGKILL follows.
      options.timeout = milliseconds(rng_.Between(5, 40));
      options.kill_grace = milliseconds(2000);
      break;
    case 3:
      options.argv = {"trap '' TERM; /bin/sleep 5"};
      options.shell = true;
      // The longer timeout gives the shell time to install its trap; after that the short grace
      // leads to SIGKILL.
      options.timeout = milliseconds(rng_.Between(100, 200));
      options.kill_grace = milliseconds(50);
      break;
    case 4:
      // Has no timeout of its own: Terminate() at the end of this method is what ends it.
      options.argv = {"/bin/sleep", "5"};
      break;
    case 5:
      // The last line has no newline at its end, so this also checks that an unfinished line is
      // delivered.
      options.argv = {"printf 'l1\\nl2\\nl3'"};
      options.shell = true;
      options.on_output_line = [lines](const std::string& line) {
        // Counting first makes the n-th call expect "l" followed by n, so a lost, repeated or
        // reordered line shows up at once.
        const int n = ++lines->n;
        if (line != "l" + std::to_string(n))
          Finding("process.lines", "got line " + line);
      };
      break;
    default:
      options.argv = {"/nonexistent/soak-missing"};
      break;
  }
  // Indexed by the variant, so the order has to match the switch above and the one in the
  // completion.
  static const char* const kNames[] = {
      "true",      "shell", "timeout-term", "timeout-kill",
      "terminate", "lines", "missing"};
  // A completion that never comes (its child outlived the hub) is destroyed
  // with the loop without having been queued.
  TokenPtr token = MakeToken(hub.exec->tally_ptr(), "process.done", true);
  World* const world = &world_;
  // Raised before Start(), because the completion lowers it and may run before Start() returns.
  world_.processes_in_flight.fetch_add(1);
  const uint64_t serial = world_.serial.fetch_add(1);
  {
    // Before Start(): the completion may come before Start() returns here.
    std::lock_guard<std::mutex> lock(world_.children_mutex);
    ChildRecord& child = world_.children[serial];
    child.variant = kNames[variant];
    child.hub = hub.exec->GetName();
    child.started = Clock::now();
  }
  std::shared_ptr<kq_async_process> process = kq_async_process::Start(
      *hub.exec, options,
      [token, variant, lines, world, serial](const t_kq_process_result& r) {
        world->processes_in_flight.fetch_sub(1);
        bool killed_by_soak = false;
        {
          std::lock_guard<std::mutex> lock(world->children_mutex);
          const auto it = world->children.find(serial);
          if (it != world->children.end()) {
            // Needs both a SIGKILL and an entry for this pid. Erasing the entry uses it up, so a
            // later child with the same pid is not excused by it.
            killed_by_soak = r.term_signal == SIGKILL &&
                             world->emulator_killed.erase(r.pid) != 0;
            // The child had already been reported as overdue, so its completion is recorded as a
            // second finding with its description.
            if (it->second.reported && !killed_by_soak) {
              Finding("process.late", std::string("completed at last: ") +
                                          DescribeChild(it->second));
            }
          }
          world->children.erase(serial);
        }
        // This end was caused by the soak itself, so the checks of the variant do not apply. The
        // token is still marked as run, because the completion did arrive.
        if (killed_by_soak) {
          Count("emulator.fork-hang.completed");
          token->Run();
          return;
        }
        if (!token->Run()) return;
        std::string wrong;
        switch (variant) {
          case 0:
            if (r.exit_status != 0 || r.term_signal != 0)
              wrong = "true did not exit 0";
            break;
          case 1:
            if (r.exit_status != 0 || r.output != "soak-out\n" ||
                r.error != "soak-err\n") {
              wrong = "shell output '" + r.output + "' / '" + r.error + "'";
            }
            break;
          case 2:
            if (!r.timed_out || !EndedByTerm(r.term_signal))
              wrong = "timeout did not end it by SIGTERM";
            break;
          case 3:
            // SIGKILL once the shell ignores SIGTERM; a shell still starting
            // when the timeout passes dies of the SIGTERM.
            if (!r.timed_out ||
                (r.term_signal != SIGKILL && r.term_signal != SIGTERM)) {
              wrong = "timeout did not end it by SIGKILL or SIGTERM";
            }
            Count(r.term_signal == SIGKILL ? "process.timeout-kill.killed"
                                           : "process.timeout-kill.termed");
            break;
          case 4:
            if (r.timed_out || !EndedByTerm(r.term_signal))
              wrong = "Terminate() did not end it by SIGTERM";
            break;
          case 5:
            // The output must be empty here: lines that go to the line callback are not collected
            // as well.
            if (r.exit_status != 0 || lines->n.load() != 3 ||
                !r.output.empty()) {
              wrong = "streamed " + std::to_string(lines->n.load()) + " lines";
            }
            break;
          default:
            // Either way of reporting a missing program is accepted: ENOENT from the start, or
            // exit status 127. Only the lack of both is wrong.
            if (r.start_error != ENOENT && r.exit_status != 127) {
              wrong = "a missing program gave start error " +
                      std::to_string(r.start_error) + ", status " +
                      std::to_string(r.exit_status);
            }
            break;
        }
        if (r.start_error != 0) Count("process.start-error");
        // Every variant except the missing program must have a real pid and no start or wait
        // error. The text is appended, so an earlier complaint is kept.
        if (variant != 6 &&
            (r.pid <= 0 || r.start_error != 0 || r.wait_error != 0)) {
          wrong += " (pid " + std::to_string(r.pid) + ", start error " +
                   std::to_string(r.start_error) + ", wait error " +
                   std::to_string(r.wait_error) + ")";
        }
        if (!wrong.empty()) {
          Finding("process.result",
                  wrong + " [exit " + std::to_string(r.exit_status) +
                      ", signal " + std::to_string(r.term_signal) +
                      ", timed out " + std::to_string(r.timed_out) +
                      ", start error " + std::to_string(r.start_error) +
                      ", output '" + r.output + "', error '" + r.error + "']");
        }
        Count("process.completed");
      });
  if (!process) {
    // Takes back the count and the record that were made before Start(), so a refused start does
    // not use up the limit.
    world_.processes_in_flight.fetch_sub(1);
    std::lock_guard<std::mutex> lock(world_.children_mutex);
    world_.children.erase(serial);
    Finding("process.refused", kNames[variant]);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(world_.children_mutex);
    // Looks the record up instead of creating it: if the completion has already removed it,
    // inserting here would leave a record that nothing erases.
    const auto it = world_.children.find(serial);
    if (it != world_.children.end()) it->second.process = process;
  }
  Count((std::string("process.") + kNames[variant]).c_str());
  if (variant == 4) process->Terminate();
}

// Ends a watch and proves that no data was lost. The order matters: stop, wait for the loop to let
// go, read what is left, compare, and only then close.
void Driver::EndFdItem(FdItem& item) {
  item.watch.Stop();
  item.stopped->store(true);
  // From another thread the watch lets go of the descriptor in a job:
  // close it only after a job queued behind that one.
  if (!Barrier(*item.hub->exec, Settings().Bound(milliseconds(20000)))) {
    Finding("fdwatch.release", "no barrier after Stop() within the bound");
  }
  uint64_t drained = 0;
  if (item.is_eventfd) {
    uint64_t v = 0;
    // One read is enough for an eventfd, since it returns the whole counter and resets it to 0. A
    // counter already at 0 makes the read fail and adds nothing.
    if (ReadSome(item.read_fd, &v, sizeof v) == sizeof v) drained = v;
  } else {
    char buf[512];
    ssize_t n;
    // The write end is still open, so an emptied pipe ends this loop with -1 rather than end of
    // file.
    while ((n = ReadSome(item.read_fd, buf, sizeof buf)) > 0)
      drained += static_cast<uint64_t>(n);
  }
  const uint64_t seen = item.read->load() + drained;
  // If 1500 were written and the callback read 1200, then 300 must still have been in the
  // descriptor.
  if (seen != item.written) {
    Finding("fdwatch.accounting",
            std::string(item.is_eventfd ? "eventfd" : "pipe") + ": wrote " +
                std::to_string(item.written) + ", read " +
                std::to_string(seen));
  }
  Count("fdwatch.units", item.written);
  ::close(item.read_fd);
  if (item.write_fd != item.read_fd) ::close(item.write_fd);
}

void Driver::DoFdWatch() {
  // Each driver keeps at most two watches. Other turns write to one of them, or end it when its
  // writes are used up.
  if (fds_.size() < 2 && rng_.Chance(0.3)) {
    auto item = std::make_unique<FdItem>();
    item->hub = &PickHub();
    item->is_eventfd = rng_.Chance(0.5);
    if (item->is_eventfd) {
      // Non-blocking is needed on both sides: a read must not hold up the hub's loop or the final
      // drain, and a write must not hold up the driver.
      item->read_fd = item->write_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    } else {
      int p[2];
      if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
        item->read_fd = p[0];
        item->write_fd = p[1];
      }
    }
    if (item->read_fd < 0) {
      Finding("fdwatch.setup", std::strerror(errno));
      return;
    }
    const int fd = item->read_fd;
    const bool is_eventfd = item->is_eventfd;
    // The callback gets its own references to these two, not a pointer to the item, which is
    // destroyed while the hub lives on.
    auto read = item->read;
    auto stopped = item->stopped;
    const int rc = item->watch.Start(
        *item->hub->exec, fd, FD_WATCH_READABLE,
        [fd, is_eventfd, read, stopped](unsigned ready) {
          if (stopped->load())
            Finding("fdwatch.after-stop", "callback after Stop() returned");
          if ((ready & FD_WATCH_READABLE) == 0) return;
          if (is_eventfd) {
            uint64_t v = 0;
            if (ReadSome(fd, &v, sizeof v) == sizeof v) read->fetch_add(v);
          } else {
            char buf[256];
            // Reads one buffer at most. What stays behind is left to a later callback, or to the
            // drain in EndFdItem().
            const ssize_t n = ReadSome(fd, buf, sizeof buf);
            if (n > 0) read->fetch_add(static_cast<uint64_t>(n));
          }
          Count("fdwatch.callbacks");
        });
    if (rc != 0) {
      Finding("fdwatch.start", "Start returned " + std::to_string(rc));
      ::close(item->read_fd);
      if (item->write_fd != item->read_fd) ::close(item->write_fd);
      return;
    }
    item->writes_left = rng_.Between(1, 40);
    Count("fdwatch.watches");
    fds_.push_back(std::move(item));
    return;
  }
  if (fds_.empty()) return;
  const size_t i = static_cast<size_t>(rng_.Next() % fds_.size());
  FdItem& item = *fds_[i];
  // Tested before it is lowered, so 3 gives three writing turns and the fourth ends the item.
  if (item.writes_left-- > 0) {
    if (item.is_eventfd) {
      const uint64_t v = static_cast<uint64_t>(rng_.Between(1, 1000));
      if (WriteAll(item.write_fd, &v, sizeof v) == sizeof v) item.written += v;
    } else {
      char buf[64];
      std::memset(buf, 'x', sizeof buf);
      const ssize_t n = WriteAll(item.write_fd, buf,
                                 static_cast<size_t>(rng_.Between(1, 64)));
      // Only the bytes that the pipe accepted are added, so a short write or a full pipe keeps the
      // balance right.
      if (n > 0) item.written += static_cast<uint64_t>(n);
    }
    return;
  }
  EndFdItem(item);
  fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Stops the watch before removing the file, since this removal is a clean-up and not a change that
// anyone waits for.
void Driver::EndFileItem(FileItem& item) {
  item.watch.Stop();
  item.stopped->store(true);
  ::unlink(item.path.c_str());
}

// Moves a single file through small steps, one per turn: start the watch, make a change, wait for
// its report, and end after the last change. A new change is made only when the previous one was
// reported or given up.
void Driver::DoFileWatch() {
  const Config& config = Settings();
  if (!file_) {
    auto item = std::make_unique<FileItem>();
    item->hub = &PickHub();
    // The driver's index is part of the folder's name, so drivers never change each other's files.
    item->dir = config.temp_dir + "/files" + std::to_string(index_);
    ::mkdir(item->dir.c_str(), 0700);
    item->path = item->dir + "/watched";
    ::unlink(item->path.c_str());
    item->settle = milliseconds(rng_.Chance(0.5) ? 0 : 20);
    auto seen = item->seen;
    auto stopped = item->stopped;
    if (item->watch.Start(*item->hub->exec, item->path, item->settle,
                          [seen, stopped](unsigned events) {
                            if (stopped->load()) {
                              Finding("filewatch.after-stop",
                                      "callback after Stop() returned");
                            }
                            seen->fetch_or(events);
                            Count("filewatch.callbacks");
                          }) != 0) {
      Finding("filewatch.start", item->path);
      return;
    }
    // The watch is registered in a job; changes before it would be missed.
    if (!Barrier(*item->hub->exec, config.Bound(milliseconds(20000)))) {
      Finding("filewatch.start", "no barrier after Start() within the bound");
    }
    item->changes_left = rng_.Between(1, 12);
    Count("filewatch.watches");
    file_ = std::move(item);
    return;
  }
  FileItem& item = *file_;
  if (item.awaiting != 0) {
    // One matching bit is enough; other bits reported along with it are ignored.
    if ((item.seen->load() & item.awaiting) != 0) {
      item.awaiting = 0;
      Count("filewatch.reported");
    } else if (Clock::now() - item.changed_at >
               config.Bound(milliseconds(10000)) + item.settle) {
      // Giving up clears the awaited bit, so one missed change is one finding and the watch goes
      // on with the next.
      Finding("filewatch.missed", "change with bit " +
                                      std::to_string(item.awaiting) + " of " +
                                      item.path + " not reported");
      item.awaiting = 0;
    }
    return;
  }
  if (item.changes_left-- <= 0) {
    EndFileItem(item);
    file_.reset();
    return;
  }
  // Must come before the change. Cleared later, it could wipe out the report of this very change;
  // not cleared, a bit from an earlier change would pass for it.
  item.seen->store(0);
  int r = rng_.Between(0, 2);
  // A file that does not exist can only be created, whatever was drawn.
  if (!item.exists) r = -1;
  if (r == -1) {
    const int fd =
        ::open(item.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    item.exists = true;
    item.awaiting = FILE_WATCH_CREATED;
    Count("filewatch.create");
  } else if (r == 0) {
    const int fd = ::open(item.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      WriteAll(fd, "soak\n", 5);
      ::close(fd);
    }
    item.awaiting = FILE_WATCH_CHANGED;
    Count("filewatch.write");
  } else if (r == 1) {
    ::unlink(item.path.c_str());
    item.exists = false;
    item.awaiting = FILE_WATCH_DELETED;
    Count("filewatch.delete");
  } else {
    // Written beside the watched file, so the rename stays within one file system and puts the new
    // file in place in a single step.
    const std::string tmp = item.dir + "/incoming";
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      WriteAll(fd, "new\n", 4);
      ::close(fd);
    }
    ::rename(tmp.c_str(), item.path.c_str());
    item.awaiting = FILE_WATCH_REPLACED;
    Count("filewatch.replace");
  }
  item.changed_at = Clock::now();
}

// Either posts a new callable with a delay of 0 to 30 ms or tries to cancel an earlier one. What
// the cancel returned is kept, and CheckPending() compares it with what really happened.
void Driver::DoDelayed() {
  if (delayed_.size() < 64 && rng_.Chance(0.6)) {
    Hub& hub = PickHub();
    TokenPtr token = MakeToken(hub.exec->tally_ptr(), "delayed", true);
    // A few wait past the end of the run: destroyed unrun with the hub.
    const bool past_end = long_posts_ < 16 && rng_.Chance(0.01);
    // The long delay is 86,400,000 ms, one day, which still fits in an int.
    const milliseconds delay(past_end ? 24 * 3600 * 1000 : rng_.Between(0, 30));
    kq_delayed_post post =
        kq_delayed_post::Post(*hub.exec, delay, [token] { token->Run(); });
    if (!post.IsValid()) {
      Finding("delayed.refused", hub.exec->GetName());
      return;
    }
    Count("delayed.post");
    // A cancel result of -1 means that Cancel() has not been called yet.
    PendingDelayed pending{post, token, -1, Clock::now() + delay};
    if (rng_.Chance(0.3)) {
      pending.cancel_result = pending.post.Cancel();
      Count("delayed.cancel-at-once");
    }
    if (past_end) {
      // Checked once the hubs are gone.
      ++long_posts_;
      // Kept out of delayed_, where the closing CheckPending() would wait for it and then report
      // it as late unless it had been cancelled.
      std::lock_guard<std::mutex> lock(world_.long_mutex);
      world_.long_delayed.push_back(
          LongDelayed{pending.post, pending.token, pending.cancel_result});
      return;
    }
    delayed_.push_back(std::move(pending));
    return;
  }
  if (delayed_.empty()) return;
  PendingDelayed& p =
      delayed_[static_cast<size_t>(rng_.Next() % delayed_.size())];
  // Only the first Cancel() is recorded. A second one here would overwrite the result that the
  // final check relies on.
  if (p.cancel_result == -1 && rng_.Chance(0.5)) {
    p.cancel_result = p.post.Cancel();
    Count("delayed.cancel-later");
  }
}

// Asks an owned executor to quit, without waiting for it. Bury() does the waiting and must come
// after this.
void Driver::Retire(OwnedExecutor& owned) {
  owned.quit = true;
  owned.quit_at = Clock::now();
  if (owned.ending == 2) {
    // Quit from a job on its own loop (refused once it stopped: then it
    // has stopped already).
    std::weak_ptr<SoakExecutor> weak = owned.exec;
    TokenPtr token = MakeToken(owned.exec->tally_ptr(), "quit-job");
    if (!owned.exec->Post([weak, token] {
          token->Run();
          if (auto self = weak.lock()) self->Quit();
        })) {
      // The job will not run, so the refusal is tallied and the quit is made from here instead.
      owned.exec->tally().refused_post.fetch_add(1);
      owned.exec->Quit();
    }
    Count("churn.quit-from-job");
  } else {
    owned.exec->Quit();
  }
}

// Takes an executor that was told to quit out of circulation, checks how it ended and leaves a
// record of it. Releases the driver's reference at the end.
void Driver::Bury(OwnedExecutor& owned) {
  {
    std::lock_guard<std::mutex> lock(world_.churn_mutex);
    auto& churn = world_.churn;
    // Removed first, so no other driver can pick it any more. One that picked it earlier still
    // holds its own reference, and may be refused.
    churn.erase(std::remove(churn.begin(), churn.end(), owned.exec),
                churn.end());
  }
  if (owned.ending == 1) {
    // Dropped at once after Quit(), without Join(): the thread holds its
    // own reference and ends detached.
    Count("churn.dropped-unjoined");
  } else {
    // Join() is given no bound here, so it is called only once the state shows that the thread has
    // ended. Otherwise a hung executor is reported and the driver moves on.
    const bool ended = WaitUntil(
        [&] {
          const ExecutorState s = owned.exec->GetState();
          return s == EXECUTOR_STATE_ENDED || s == EXECUTOR_STATE_INIT_REFUSED;
        },
        Settings().Bound(milliseconds(20000)));
    const ExecutorState state = owned.exec->GetState();
    const bool refused = owned.exec->role() == Role::kRefuseInit ||
                         owned.exec->role() == Role::kThrowInit;
    if (!ended) {
      Finding("churn.not-ended", std::string(owned.exec->GetName()) +
                                     " in state " + std::to_string(state) +
                                     " long after Quit()");
    } else {
      owned.exec->Join();
      Count("churn.joined");
      // A role that refuses or throws in its start must end as refused, and every other role must
      // not.
      if (refused != (state == EXECUTOR_STATE_INIT_REFUSED)) {
        Finding("churn.state", std::string(owned.exec->GetName()) +
                                   " ended in state " + std::to_string(state));
      }
      // The exit hook is expected only where the start succeeded.
      if (!refused && !owned.exec->ExitCalled()) {
        Finding("churn.no-exit-hook", owned.exec->GetName());
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(world_.morgue_mutex);
    // Keeps the name, tally and life record beyond the executor, so its jobs can still be
    // accounted for after its last reference is gone.
    world_.morgue.push_back(Grave{owned.exec->GetName(),
                                  owned.exec->tally_ptr(), owned.life,
                                  Clock::now()});
  }
  owned.exec.reset();
}

// Does at most one thing per turn: retire an executor whose time is up, bury one that quit more
// than 20 ms ago, or make a new one. Each erase is followed by a return, so the loop never goes on
// with a shifted index.
void Driver::DoChurn() {
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < owned_.size(); ++i) {
    OwnedExecutor& owned = owned_[i];
    if (!owned.quit && now >= owned.retire_at) {
      Retire(owned);
      return;
    }
    if (owned.quit && now - owned.quit_at > milliseconds(20)) {
      Bury(owned);
      owned_.erase(owned_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  // The size is tested first, so a driver that already owns three does not use up a thread slot.
  if (owned_.size() >= 3 || !TakeThreadSlot()) return;
  const int kind = rng_.Between(0, 19);
  ExecutorSpec spec;
  spec.name = "soak-c" + std::to_string(world_.churn_made.fetch_add(1));
  // Of 20 draws, 16 give an ordinary executor, 3 one that refuses its start and 1 one that throws
  // in it.
  spec.role = kind < 16   ? Role::kChurn
              : kind < 19 ? Role::kRefuseInit
                          : Role::kThrowInit;
  spec.lane = rng_.Between(0, 1) == 0 ? JobLane::kDefault : JobLane::kBatched;
  auto tally = std::make_shared<Tally>(spec.name);
  OwnedExecutor owned;
  owned.life = std::make_shared<Life>();
  owned.exec = CreateExecutor(spec, tally, owned.life);
  // A quarter are dropped unjoined (1). One fifth of the rest, 15 in 100, quit from their own loop
  // (2), and the remaining 60 in 100 quit and are joined (0).
  owned.ending = rng_.Between(0, 3) == 0 ? 1 : rng_.Between(0, 4) == 0 ? 2 : 0;
  owned.retire_at = now + milliseconds(rng_.Between(5, 1500));
  // Jobs queued before Run() run first (or, when OnThreadInit() refuses,
  // never: counted unrun).
  const int early = rng_.Between(0, 3);
  for (int i = 0; i < early; ++i) {
    TokenPtr token = MakeToken(tally, "post.before-run");
    if (!owned.exec->Post([token] { token->Run(); })) {
      tally->refused_post.fetch_add(1);
      Finding("churn.post-before-run", spec.name);
    }
  }
  owned.exec->Run();
  Count(spec.role == Role::kChurn ? "churn.run" : "churn.run-refusing");
  {
    // Made visible to the other drivers only after Run(), so none of them can pick an executor
    // that has not been started.
    std::lock_guard<std::mutex> lock(world_.churn_mutex);
    world_.churn.push_back(owned.exec);
  }
  owned_.push_back(std::move(owned));
}

// Call only with a ready future, and once: get() uses the future up, so the caller has to erase
// the entry afterwards.
void Driver::CheckCall(PendingCall& call) {
  try {
    const uint64_t v = call.future.get();
    // An expected value of 0 marks a task that should have thrown, so there is no value to
    // compare.
    if (call.expected != 0 && v != call.expected)
      Finding("call.value", call.where);
    Count("call.answered");
  } catch (const std::future_error& e) {
    if (!BrokenPromise(e) || !call.may_break) {
      Finding("call.broken", call.where + ": " + e.what());
    }
    Count("call.broken-unrun");
  } catch (const std::runtime_error& e) {
    // The same 0 makes the exception expected; from any other call it is a finding.
    if (call.expected != 0) Finding("call.error", call.where + ": " + e.what());
    Count("pool.threw");
  }
}

// Looks through the open calls, pool tasks, delayed posts and event waits, and drops each entry
// that is settled or overdue. During the run it never waits; with final set it waits for each
// entry within its bound, and no entry is left afterwards.
void Driver::CheckPending(bool final) {
  const Clock::time_point now = Clock::now();
  for (std::deque<PendingCall>* list : {&calls_, &submits_}) {
    for (auto it = list->begin(); it != list->end();) {
      // In the closing pass this waits for the time left until the deadline. A deadline already
      // passed gives a negative time, which just polls.
      const bool ready =
          it->future.wait_for(
              final
                  ? std::chrono::duration_cast<milliseconds>(it->deadline - now)
                  : milliseconds(0)) == std::future_status::ready;
      if (ready) {
        CheckCall(*it);
        it = list->erase(it);
      } else if (Clock::now() > it->deadline) {
        // The clock is read anew for this branch, because the waits for earlier entries may have
        // used up much of the time since the start of the pass.
        Finding(list == &calls_ ? "call.unanswered" : "pool.unanswered",
                it->where + ": no answer within the bound");
        it = list->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    const DelayedPostState state = it->post.GetState();
    const bool settled =
        state == DELAYED_POST_RAN || state == DELAYED_POST_CANCELLED;
    // Overdue is counted from the planned time and not from the posting, so the delay itself does
    // not use up the allowance.
    const bool due = now > it->due + Settings().Bound(milliseconds(10000));
    if (!settled && !due && !final) {
      ++it;
      continue;
    }
    if (!settled) {
      // An entry that is already overdue gets no further wait and goes straight to the finding
      // below.
      if (final && !due) {
        WaitUntil(
            [&] {
              const DelayedPostState s = it->post.GetState();
              return s == DELAYED_POST_RAN || s == DELAYED_POST_CANCELLED;
            },
            Settings().Bound(milliseconds(10000)));
      }
    }
    // Read again, since the state may have changed during the wait; all the checks below use this
    // one value.
    const DelayedPostState s = it->post.GetState();
    if (s != DELAYED_POST_RAN && s != DELAYED_POST_CANCELLED) {
      Finding("delayed.late",
              "a delayed post still in state " + std::to_string(s));
    } else if ((s == DELAYED_POST_RAN) != it->token->HasRun()) {
      // The state and the token must agree: "ran" needs a token that has run, and "cancelled"
      // needs one that has not.
      Finding("delayed.state",
              "state " + std::to_string(s) + " but the callable " +
                  (it->token->HasRun() ? "ran" : "did not run"));
    } else if (it->cancel_result == DELAYED_POST_CANCEL_DONE &&
               s != DELAYED_POST_CANCELLED) {
      Finding("delayed.cancel", "a won cancel ran the callable");
    } else if (it->cancel_result == DELAYED_POST_CANCEL_TOO_LATE &&
               s != DELAYED_POST_RAN) {
      Finding("delayed.cancel", "a lost cancel left the callable unrun");
    } else if (it->cancel_result == DELAYED_POST_CANCEL_NOTHING) {
      // Each entry was live when it was first cancelled, so that call must have won or come too
      // late, never found nothing.
      Finding("delayed.cancel", "the first Cancel() found nothing to cancel");
    } else {
      // Once a post is cancelled, another Cancel() has to report that there is nothing to cancel.
      if (s == DELAYED_POST_CANCELLED &&
          it->post.Cancel() != DELAYED_POST_CANCEL_NOTHING) {
        Finding("delayed.cancel", "a second Cancel() did not find nothing");
      }
      Count(s == DELAYED_POST_RAN ? "delayed.ran" : "delayed.cancelled");
    }
    it = delayed_.erase(it);
  }
  for (auto it = reaches_.begin(); it != reaches_.end();) {
    bool waiting;
    {
      std::lock_guard<std::mutex> lock(it->hub->waits_mutex);
      waiting = it->hub->waits.count(it->id) != 0;
    }
    if (!waiting) {
      it = reaches_.erase(it);
    } else if (now > it->deadline || final) {
      if (final &&
          WaitUntil(
              [&] {
                // The lock is taken anew for each poll and released between polls, so the
                // completion can get at the map and remove the id.
                std::lock_guard<std::mutex> lock(it->hub->waits_mutex);
                return it->hub->waits.count(it->id) == 0;
              },
              it->deadline > now
                  ? std::chrono::duration_cast<milliseconds>(it->deadline - now)
                  : milliseconds(0))) {
        it = reaches_.erase(it);
        continue;
      }
      Finding("event.not-reached",
              "a wait registered before notify_all() was not completed");
      it = reaches_.erase(it);
    } else {
      ++it;
    }
  }
}

// Call once Run() has returned. Settles all that the driver still owns, with the checks of open
// calls last.
void Driver::Finish() {
  for (OwnedExecutor& owned : owned_) {
    // All executors are told to quit before the first is waited for, so they wind down side by
    // side and the waits do not add up.
    if (!owned.quit) Retire(owned);
  }
  for (OwnedExecutor& owned : owned_) Bury(owned);
  owned_.clear();
  for (auto& item : fds_) EndFdItem(*item);
  fds_.clear();
  if (file_) {
    EndFileItem(*file_);
    file_.reset();
  }
  // Comes after the burials, because calls queued on ended executors have by then been answered or
  // broken.
  CheckPending(true);
}

}  // namespace kq_soak
