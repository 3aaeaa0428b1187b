// SPDX-License-Identifier: MIT
// The soak: every part of the library at once from several driver threads
// for a given time, with its invariants checked as it runs and at the end.
// scripts/check-soak builds and runs it; `kq_osal_soak --help` lists the
// options. Exit status 0 when nothing was found, 1 on any finding, 2 on a
// usage error; the last line is "soak: PASS|FAIL (...)".
//
// Threads: the driver threads (randomised mixes of every activity, seeded;
// --seed replays the mixes), a conductor that stalls one executor and one
// pool worker in turn so that the watchdog reports them and stops and
// resumes its feeds, a monitor that samples the resources every second and
// checks the dropped executors' lines, two semaphore consumers, and the
// reader of the fake service manager and device.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kq_osal/base.h"
#include "kq_osal/executor.h"
#include "kq_osal/watchdog.h"
#include "soak_common.h"
#include "soak_driver.h"
#include "soak_executor.h"
#include "soak_feeds.h"
#include "soak_log.h"
#include "soak_resources.h"
#include "soak_world.h"

namespace kq_soak {

using namespace kq::osal;

// The object is allocated on the first call and not deleted, so a driver or conductor thread that
// JoinWithin() had to detach can still reach it while the process exits. Initialisation of the
// static is thread-safe by the language.
World& TheWorld() {
  static World* world = new World;
  return *world;
}

// Builds the text of a late-child finding from the record and from /proc. CheckChildren() calls it
// with children_mutex held, so it must not take that lock itself. The process can end at any point
// here, so each lookup may come back empty and then only shortens the text; a record without a
// process gives pid 0 and stops after the pid.
std::string DescribeChild(const ChildRecord& child) {
  std::string text =
      std::string(child.variant) + " on " + child.hub + ", started " +
      std::to_string(
          std::chrono::duration_cast<milliseconds>(Clock::now() - child.started)
              .count()) +
      " ms ago";
  const std::shared_ptr<kq_async_process>& process = child.process;
  const pid_t pid = process ? process->GetPid() : 0;
  text += ", pid " + std::to_string(pid);
  if (pid > 0) {
    char exe[256] = {0};
    const std::string proc = "/proc/" + std::to_string(pid);
    // readlink() writes no terminator: the zeroed buffer, read one byte short of its size, keeps
    // the string ended even when the path is cut.
    const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    text += std::string(", exe ") + (n > 0 ? exe : "?");
    for (const Child& c : ListChildren()) {
      if (c.pid == pid) text += std::string(", state ") + c.state;
    }
    // wchan names the kernel function the child sleeps in, which helps to tell a hung child from a
    // slow one.
    std::FILE* f = std::fopen((proc + "/wchan").c_str(), "r");
    if (f != nullptr) {
      char wchan[64] = {0};
      if (std::fgets(wchan, sizeof wchan, f) != nullptr)
        text += std::string(", wchan ") + wchan;
      std::fclose(f);
    }
  }
  return text;
}

// Reports children that have no completion yet. With @p all the age does not matter, which the
// teardown uses once it has given up waiting; otherwise only children older than @p bound count.
// The monitor calls this every second, so the reported flag limits each child to one finding, in
// the teardown's last call too.
void CheckChildren(milliseconds bound, bool all) {
  World& world = TheWorld();
  std::vector<std::string> late;
  {
    std::lock_guard<std::mutex> lock(world.children_mutex);
    for (auto& entry : world.children) {
      ChildRecord& child = entry.second;
      if ((all || Clock::now() - child.started > bound) && !child.reported) {
        child.reported = true;
        late.push_back(DescribeChild(child));
      }
    }
  }
  // The findings are made after children_mutex is released, so a completion that needs the lock is
  // not held up by the reporting.
  for (const std::string& text : late) {
    Finding("process.late", "no completion: " + text);
  }
}

// Settles the account of each dropped executor. Graves whose executor has been destroyed are moved
// out under the lock and checked after it. One that is still alive stays for the next sweep, or,
// when @p final is set, becomes a finding and is not reconciled.
void SweepMorgue(bool final) {
  World& world = TheWorld();
  std::vector<Grave> done;
  std::vector<Grave> leaked;
  {
    std::lock_guard<std::mutex> lock(world.morgue_mutex);
    auto& graves = world.morgue;
    for (auto it = graves.begin(); it != graves.end();) {
      // Only a destroyed executor can be checked: until then queued jobs may still run or be
      // destroyed, and the tally and the log lines would be compared halfway.
      if (it->life->destroyed.load()) {
        done.push_back(std::move(*it));
        it = graves.erase(it);
      } else if (final) {
        leaked.push_back(std::move(*it));
        it = graves.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Grave& g : leaked) {
    Finding("executor.leaked",
            g.name + " was not destroyed after its owner dropped it");
  }
  for (const Grave& g : done) {
    const Tally& t = *g.tally;
    const NamedLines lines = TakeNamedLines(g.name);
    const uint64_t unrun = t.unrun.load();
    const uint64_t refused = t.refused_post.load() + t.refused_call.load();
    // Each job must end in exactly one of two ways. With 10 made and 7 ran, 3 have to be destroyed
    // unrun; 2 would mean that one job is lost, 4 that one was counted twice.
    if (t.made.load() != t.ran.load() + unrun) {
      Finding("job.unfinished", g.name + ": " + std::to_string(t.made.load()) +
                                    " jobs made, " +
                                    std::to_string(t.ran.load()) + " ran, " +
                                    std::to_string(unrun) + " destroyed unrun");
    }
    // Refused jobs and those destroyed elsewhere are unrun too, but they are not part of the line
    // about queued jobs. With 6 unrun, 2 refused posts, 1 refused call and 1 elsewhere, 6 - 3 - 1
    // = 2 jobs were left in the queue, so the log must hold one line that tells of 2 jobs.
    const uint64_t queued_unrun = unrun - refused - t.unrun_elsewhere.load();
    if (lines.unrun_jobs != queued_unrun ||
        lines.unrun_lines != (queued_unrun > 0 ? 1u : 0u)) {
      Finding("log.unrun-mismatch",
              g.name + ": " + std::to_string(lines.unrun_lines) +
                  " lines for " + std::to_string(lines.unrun_jobs) +
                  " jobs unrun; the soak counted " +
                  std::to_string(queued_unrun) +
                  " queued jobs destroyed unrun");
    }
    // Post and Call refusals are compared separately, so that a refusal logged under the wrong
    // kind does not cancel out in a sum.
    if (lines.post_refused != t.refused_post.load() ||
        lines.call_refused != t.refused_call.load()) {
      Finding("log.refusal-mismatch",
              g.name + ": lines say " + std::to_string(lines.post_refused) +
                  " Post and " + std::to_string(lines.call_refused) +
                  " Call refusals; the soak saw " +
                  std::to_string(t.refused_post.load()) + " and " +
                  std::to_string(t.refused_call.load()));
    }
    // The stalled executor's reports are reconciled with its hook's count.
    if (((lines.deadlock != 0 || lines.running != 0) &&
         g.name != "soak-stall") ||
        lines.submit_stopped != 0 || lines.queue_full != 0) {
      // Lines about submitting and full queues are accepted for no executor at all, the stalled
      // one included; ReconcileLines() accounts for the pool's.
      Finding("log.unexpected-for-executor", g.name);
    }
    Count("churn.checked");
    Count("churn.unrun-matched", queued_unrun);
  }
}

namespace {

void Usage() {
  std::printf(
      "usage: kq_osal_soak [options]\n"
      "  --minutes M        run for M minutes (default 3; fractions allowed)\n"
      "  --seconds S        run for S seconds instead\n"
      "  --seed N           replay the mixes of seed N (default: from the "
      "clock)\n"
      "  --drivers N        driver threads (default 8)\n"
      "  --emulated         scale for an emulator (qemu): fewer actions, wider "
      "bounds\n"
      "  --load-divisor X   multiply the pauses between actions by X\n"
      "  --slowdown X       multiply every bound by X\n"
      "  --thread-rate R    at most R churned executors and pools a second\n"
      "  --sample-seconds S seconds between two resource samples (default: "
      "the\n"
      "                     run's length / 12, from 5 to 30)\n"
      "  --without A,B      switch activities off (");
  // The names come from the same list that ParseArgs() checks --without against, so the help
  // cannot offer a name that is then refused.
  for (const std::string& name : ActivityNames())
    std::printf(" %s", name.c_str());
  std::printf(" )\n  --verbose          echo every line of the library\n");
}

// Fills @p config from the command line and returns false on an unknown option, an unknown
// activity or a value out of range; Main() then prints the usage. Options take effect from left to
// right: "--slowdown 2 --emulated" ends with a slowdown of 5, "--emulated --slowdown 2" with 2 and
// a load divisor that stays 4.
bool ParseArgs(int argc, char** argv, Config& config) {
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Fetches the option's value and moves the loop's index past it, so it must be called exactly
    // once per option that has a value. At the end of the line it exits with status 2 instead of
    // returning.
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "soak: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--minutes") {
      // atof() gives 0 for text that is no number, which the range check after the loop turns into
      // a usage error.
      config.minutes = std::atof(value());
    } else if (arg == "--seconds") {
      // Both length options write the same field, so the later one wins; 90 seconds become 1.5
      // minutes.
      config.minutes = std::atof(value()) / 60.0;
    } else if (arg == "--seed") {
      config.seed = std::strtoull(value(), nullptr, 10);
      // A separate flag, because 0 is a seed like any other and cannot stand for "not given".
      seeded = true;
    } else if (arg == "--drivers") {
      config.drivers = std::atoi(value());
    } else if (arg == "--emulated") {
      config.load_divisor = 4;
      config.slowdown = 5;
      config.thread_rate = 4;
      config.emulated = true;
    } else if (arg == "--thread-rate") {
      config.thread_rate = std::atof(value());
    } else if (arg == "--load-divisor") {
      config.load_divisor = std::atof(value());
    } else if (arg == "--slowdown") {
      config.slowdown = std::atof(value());
    } else if (arg == "--sample-seconds") {
      config.sample_seconds = std::atof(value());
    } else if (arg == "--without") {
      std::string list = value();
      size_t start = 0;
      // Splits at the commas. For "A,B" the first pass finds the comma at 1 and takes "A", the
      // second starts at 2, finds none and takes the rest. A trailing comma gives one more pass
      // with an empty name, since start may equal the size; that name is looked up like the
      // others.
      while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        // Without a further comma, npos - start is still longer than what is left, and substr()
        // cuts it at the end of the list.
        const std::string name = list.substr(start, comma - start);
        const auto& names = ActivityNames();
        if (std::find(names.begin(), names.end(), name) == names.end()) {
          std::fprintf(stderr, "soak: no activity named '%s'\n", name.c_str());
          return false;
        }
        config.without.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (arg == "--verbose") {
      config.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "soak: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  // A divisor, slowdown or length of zero or less would make the pauses, bounds or deadline
  // meaningless. sample_seconds is not checked here because Main() replaces a value that is not
  // positive with one derived from the length.
  if (config.minutes <= 0 || config.drivers < 1 || config.load_divisor <= 0 ||
      config.slowdown <= 0) {
    std::fprintf(stderr, "soak: invalid value\n");
    return false;
  }
  if (!seeded) {
    // The process id goes into the upper half, so that two runs started at the same clock tick
    // still differ. The modulo keeps the seed to 12 digits at most, short enough to retype after
    // --seed.
    config.seed =
        static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
    config.seed %= 1000000000000ULL;
  }
  return true;
}

// Removes the temporary folder and what the soak left in it.
void RemoveTree(const std::string& dir) {
  const std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) {
    // Only a message: a folder left behind is not a finding and does not change the exit status.
    std::fprintf(stderr, "soak: could not remove %s\n", dir.c_str());
  }
}

// The watchdog's period: its checks come every 5 s.
constexpr int kCheckPeriodS = 5;

// The conductor's durations, which depend on each other: stall has to exceed the deadlock timeout
// and stuck the pool's stuck_limit, or the watchdog would have nothing to report. Calm is the
// pause after each phase.
struct Timing {
  int deadlock_timeout_s;
  milliseconds stall;
  milliseconds stuck_limit;
  milliseconds stuck;
  milliseconds calm;
};

Timing TimingFor(const Config& config) {
  Timing t;
  // Two unanswered checks natively, three under an emulator.
  t.deadlock_timeout_s =
      config.slowdown > 1 ? 3 * kCheckPeriodS : 2 * kCheckPeriodS;
  // Four seconds past the timeout: natively 10 + 4 = 14 s, under an emulator 15 + 4 = 19 s.
  t.stall = milliseconds((t.deadlock_timeout_s + 4) * 1000);
  t.stuck_limit = config.Bound(milliseconds(1000));
  // The extra 6 s are one more than the check period, so at least one check falls after the limit
  // has passed and before the task ends. With a limit of 1 s the task runs for 7 s, and a check
  // comes somewhere between second 1 and second 7.
  t.stuck = t.stuck_limit + milliseconds(6000);
  t.calm = milliseconds(10000);
  return t;
}

// Records until when a report about worker @p tid is expected. The stuck task sets
// time_point::max() as it begins, and the conductor replaces that with the present time once the
// task has returned. OnStuck() reads the entry on another thread, hence the lock.
void MarkStuck(int tid, Clock::time_point until) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.stuck_mutex);
  world.stuck_threads[tid] = until;
}

// on_stuck of the watched pool: only a worker inside a stuck task on
// purpose may be reported (also just after its task returned: the pool
// marks it idle a moment after the future is ready).
int OnStuck(const char* name, int tid, milliseconds running) {
  World& world = TheWorld();
  // Counted before the report is judged, since ReconcileLines() compares this number with all the
  // "task running for" lines, expected or not.
  world.stuck_asked.fetch_add(1);
  Count("stuck.reported");
  bool known;
  {
    std::lock_guard<std::mutex> lock(world.stuck_mutex);
    const auto it = world.stuck_threads.find(tid);
    // The grace after a task's end is one check period and a second, 6 s: a report 4 s after the
    // end is accepted, one after 7 s is a finding.
    known = it != world.stuck_threads.end() &&
            Clock::now() - it->second < std::chrono::seconds(kCheckPeriodS + 1);
    if (it != world.stuck_threads.end() &&
        it->second == Clock::time_point::max()) {
      // The mark from the start of the task is still in place, so the worker is inside it, however
      // long that has lasted.
      known = true;
    }
  }
  if (!known) {
    Finding("pool.stuck-unexpected",
            std::string(name) + " (" + std::to_string(tid) +
                ") reported after " + std::to_string(running.count()) + " ms");
  }
  // The same answer for known and unknown workers: the finding is the record of an unexpected
  // report, and the soak goes on to collect more.
  return DEADLOCK_ACTION_IGNORE;
}

// The conductor: stalls the stall executor past the deadlock timeout, then
// a pool worker past the stuck limit, each followed by a calm period, and
// checks that the outside watchdogs are fed again after each.
void Conductor(const Timing& timing) {
  World& world = TheWorld();
  const Config& config = Settings();
  const bool feeds = config.Enabled("watchdog");
  // A lambda rather than a value, because each phase must be measured against the time left when
  // it is about to begin.
  const auto remaining = [&] { return world.deadline - Clock::now(); };
  // Checks that feeds arrive again after @p end. world.feeds exists only with the watchdog
  // activity on, so the flag is tested before the pointer is used.
  const auto resumed = [&](const char* after, Clock::time_point end) {
    if (feeds && !world.feeds->WaitForFeedsAfter(
                     end, config.Bound(milliseconds(20000)))) {
      Finding("feeds.not-resumed",
              std::string("no feeds within the bound after ") + after);
    }
  };
  while (!world.stop.IsSet()) {
    // No stall begins unless it can end with 30 s to spare before the deadline. Natively that
    // takes more than 14 + 30 = 44 s, so a run of 40 s has no stall phase at all.
    if (config.Enabled("stall") &&
        remaining() > timing.stall + milliseconds(30000)) {
      Count("stall.phases");
      const milliseconds stall = timing.stall;
      world.stall->Post([stall] {
        const Clock::time_point end = Clock::now() + stall;
        while (Clock::now() < end) sleep_ms(50);
      });
      // The barrier has to wait behind the stalling job, so its bound contains the whole stall
      // and, on top of it, the time allowed for an answer.
      if (!Barrier(*world.stall, stall + config.Bound(milliseconds(30000)))) {
        Finding("stall.barrier",
                "the stalled executor did not answer after its stall");
      }
      resumed("a stalled executor", Clock::now());
    }
    // SleepFor() returns true when the stop flag ended the sleep, so a stop does not have to wait
    // for the calm period to pass.
    if (world.stop.SleepFor(timing.calm)) break;
    if (config.Enabled("stuck") && world.pool &&
        remaining() > timing.stuck + milliseconds(30000)) {
      Count("stuck.phases");
      const milliseconds stuck = timing.stuck;
      std::future<int> done = world.pool->Submit([stuck] {
        const int tid = get_current_thread_id();
        // Marked by the worker itself before it starts to linger, so that no report about this
        // task can come ahead of the mark.
        MarkStuck(tid, Clock::time_point::max());
        const Clock::time_point end = Clock::now() + stuck;
        while (Clock::now() < end) sleep_ms(50);
        return tid;
      });
      // get() would block without a bound on a task that does not end, so it is called only when
      // the future is ready. Otherwise the worker keeps its max() mark and further reports about
      // it stay expected.
      if (done.wait_for(stuck + config.Bound(milliseconds(30000))) !=
          std::future_status::ready) {
        Finding("stuck.unanswered", "the stuck task did not end");
      } else {
        MarkStuck(done.get(), Clock::now());
        resumed("a stuck pool task", Clock::now());
      }
    }
    if (world.stop.SleepFor(timing.calm)) break;
  }
}

// The monitor: one resource reading a second, a sample row per sample
// period, zombies, late one-shot timers, and the dropped executors' lines.
class Monitor {
 public:
  explicit Monitor(double sample_s) : sample_s_(sample_s) {}
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  // The join comes before the last row is closed, because the sampler has no lock and belongs to
  // the monitor's thread while that runs. Main() reads sampler() only after this.
  void Stop() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
    sampler_.CloseRow(Elapsed());
  }
  const Sampler& sampler() const { return sampler_; }
  // After the run (the monitor stopped): ends and reaps the emulator's hung
  // forks that are left.
  void EndForkHangsNow() {
    // An age of 0 kills each hung fork on first sight. Later rounds see the killed ones disappear,
    // either reaped or zombies without a readable exe, and end the loop once killed_ is empty.
    // Twenty rounds 100 ms apart bound it to about 2 s plus the scans.
    for (int i = 0; i < 20; ++i) {
      EndEmulatorForkHangs(milliseconds(0));
      if (killed_.empty()) return;
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

 private:
  void Loop() {
    double next_row = Elapsed() + sample_s_;
    // Each pass does its work after a sleep of one second, and Stop() cuts that sleep short. The
    // loop reads world.hubs without a lock, which holds because Main() fills the hubs before
    // Start() and takes them apart only after Stop().
    while (!stop_.SleepFor(milliseconds(1000))) {
      Reading r = ReadResources();
      // A negative value marks a figure that could not be read. The reading is repeated once, and
      // the second is used as it comes.
      if (r.fds < 0 || r.threads < 0 || r.rss_kib < 0) r = ReadResources();
      sampler_.Add(r);
      CheckZombies();
      for (auto& hub : TheWorld().hubs) hub->exec->timers().CheckLate();
      SweepMorgue(false);
      CheckChildren(Settings().Bound(milliseconds(30000)), false);
      if (Elapsed() >= next_row) {
        sampler_.CloseRow(Elapsed());
        // Advanced by the period and not set from the present time, so a slow pass does not shift
        // all later rows.
        next_row += sample_s_;
        std::printf(
            "soak: %6.0f s  fds %lld threads %lld heap %lld KiB rss %lld KiB  "
            "tokens live %llu  findings %zu\n",
            Elapsed(), static_cast<long long>(r.fds),
            static_cast<long long>(r.threads),
            static_cast<long long>(r.heap_kib),
            static_cast<long long>(r.rss_kib),
            static_cast<unsigned long long>(Token::Live()), FindingCount());
        std::fflush(stdout);
      }
    }
  }

  // A child seen as a zombie for longer than the bound was not reaped.
  // Under qemu-user a fork in a process with many threads now and then
  // hangs in the child before it gets to exec(): the child is still the
  // emulator (its /proc/<pid>/exe), asleep on a futex for good. Such
  // children are counted and killed here (the library reaps them, and
  // their completions are recognised by the pid); anything else stays a
  // finding.
  void EndEmulatorForkHangs(milliseconds age) {
    const Clock::time_point now = Clock::now();
    // Rebuilt from the children seen in this pass, so a process that has reached its own program
    // or has gone drops out, and a later one with the same pid starts with a fresh time.
    std::map<pid_t, Clock::time_point> still;
    for (const Child& c : ListChildren()) {
      char exe[256] = {0};
      const std::string proc = "/proc/" + std::to_string(c.pid);
      const ssize_t n =
          ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
      const char* base = std::strrchr(exe, '/');
      // The link cannot be read for a zombie or a process that has just gone; such a child is
      // skipped, as is one whose program name does not begin with "qemu-".
      if (n <= 0 || base == nullptr || std::strncmp(base + 1, "qemu-", 5) != 0)
        continue;
      // The library reaps the ones it started, the killed ones too.
      if (c.state == 'Z') continue;
      const auto it = pre_exec_.find(c.pid);
      const Clock::time_point since = it == pre_exec_.end() ? now : it->second;
      // The count in killed_ keeps a child that has been sent SIGKILL but is still listed from
      // being counted and killed again in the next pass.
      if (now - since >= age && killed_.count(c.pid) == 0) {
        Count("emulator.fork-hang");
        std::printf(
            "soak: note: child %d still the emulator (hung fork), killed\n",
            static_cast<int>(c.pid));
        ::kill(c.pid, SIGKILL);
        killed_.insert(c.pid);
        // The library reaps it; its completion recognises the pid.
        std::lock_guard<std::mutex> lock(TheWorld().children_mutex);
        TheWorld().emulator_killed.insert(c.pid);
      }
      still[c.pid] = since;
    }
    pre_exec_.swap(still);
    // Gone once reaped; a later child may get the same pid.
    for (auto it = killed_.begin(); it != killed_.end();) {
      it = pre_exec_.count(*it) != 0 ? std::next(it) : killed_.erase(it);
    }
  }

  void CheckZombies() {
    if (Settings().emulated) EndEmulatorForkHangs(milliseconds(60000));
    const Clock::time_point now = Clock::now();
    // Holds only pids that are zombies in this pass. A child reaped in between falls out, so short
    // zombie spells of different children with one pid do not add up.
    std::map<pid_t, Clock::time_point> still;
    for (const Child& c : ListChildren()) {
      if (c.state != 'Z') continue;
      // The age runs from the first pass that saw the zombie, not from its real end, so with one
      // pass a second it can be about a second too low.
      const auto it = zombies_.find(c.pid);
      const Clock::time_point since = it == zombies_.end() ? now : it->second;
      if (now - since > Settings().Bound(milliseconds(5000))) {
        Finding("process.zombie",
                "child " + std::to_string(c.pid) + " left a zombie");
        continue;  // reported once
      }
      still[c.pid] = since;
    }
    zombies_.swap(still);
  }

  const double sample_s_;
  // Ends the sleep in Loop().
  StopFlag stop_;
  std::thread thread_;
  Sampler sampler_;
  // When each present zombie was first seen. Like the two members below it has no lock: Loop()
  // uses it while the thread runs, and Main() touches the other two through EndForkHangsNow() only
  // after Stop() has joined the thread.
  std::map<pid_t, Clock::time_point> zombies_;
  // When each child that is still the emulator was first seen.
  std::map<pid_t, Clock::time_point> pre_exec_;
  // The pids that got SIGKILL and have not yet left the list of hung forks.
  std::set<pid_t> killed_;
};

// Waits up to @p bound for @p thread's body to set @p done, then joins it;
// a thread that does not end is a finding and is left running.
void JoinWithin(std::thread& thread, const std::atomic<bool>& done,
                milliseconds bound, const std::string& what) {
  // The flag must be the last thing that the thread's body sets; std::thread has no timed join,
  // and with the flag seen the plain join below takes only a moment.
  if (!WaitUntil([&] { return done.load(); }, bound)) {
    Finding("teardown.hung", what + " did not end within the bound");
    // A std::thread that is destroyed while joinable calls std::terminate(), which would end the
    // soak before its report.
    thread.detach();
    return;
  }
  thread.join();
}

void PrintCounts() {
  std::printf("\nActivity counts:\n");
  for (const auto& entry : Counts()) {
    std::printf("  %-34s %12llu\n", entry.first.c_str(),
                static_cast<unsigned long long>(entry.second));
  }
}

void PrintLines() {
  std::printf("\nLibrary log lines by message (digits folded to N):\n");
  std::vector<std::pair<std::string, uint64_t>> lines;
  // Copied into a vector because the report is ordered by count, highest first, and not by
  // message.
  for (const auto& entry : LinesByMessage()) lines.push_back(entry);
  std::sort(lines.begin(), lines.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& line : lines) {
    std::printf("  %10llu  %s\n", static_cast<unsigned long long>(line.second),
                line.first.c_str());
  }
}

// Provoked lines against what the soak did to provoke them.
void ReconcileLines(const World& world, uint64_t stall_lines,
                    uint64_t stall_running, uint64_t stall_reports,
                    bool watchdog) {
  // Runs after the executors, the pool and the feeds have ended, when neither the log nor the
  // counts move any more. A difference in either direction is a finding: a line too few is a
  // report lost, one too many a report without a cause.
  const PlainLines plain = GetPlainLines();
  const auto expect = [](const char* what, uint64_t lines, uint64_t expected) {
    if (lines != expected) {
      Finding("log.count-mismatch", std::string(what) + ": " +
                                        std::to_string(lines) + " lines, " +
                                        std::to_string(expected) + " expected");
    }
  };
  const uint64_t stops = CountOf("timer.stop");
  // An upper limit and not an equality: a stop that still finds its timer logs nothing, so 100
  // stops may leave anything from 0 to 100 such lines.
  if (plain.timer_not_found > stops) {
    Finding("log.count-mismatch",
            "timerId not found: " + std::to_string(plain.timer_not_found) +
                " lines for " + std::to_string(stops) + " stops");
  }
  expect("task running for", plain.stuck_reports, world.stuck_asked.load());
  // Each report names the task or job that the worker or executor runs: the
  // soak stalls them inside one.
  expect("is running a task submitted at", plain.stuck_running,
         plain.stuck_reports);
  expect("soak-stall is running", stall_running, stall_lines);
  // The device is a FIFO, which knows no watchdog ioctl, so the single enable in Main() is
  // expected to log one such line, and a run without the watchdog none.
  expect("WDIOC_SETTIMEOUT", plain.no_settimeout, watchdog ? 1 : 0);
  // Two activities throw on purpose, jobs and thread starts, and both end in the same message, so
  // their counts are added.
  expect("thread exception (on purpose)", plain.thrown_on_purpose,
         CountOf("post.thrown") + CountOf("executor.init-thrown"));
  expect("Process not started", plain.not_started,
         CountOf("process.start-error"));
  // Main() has copied these counts from hub 0 just before that hub was dropped.
  expect("Signal processed by user", plain.signal_reports,
         CountOf("signal.reported.usr1") + CountOf("signal.reported.usr2"));
  expect("soak-stall DEAD LOCK ABORT", stall_lines, stall_reports);
  const NamedLines pool = TakeNamedLines("soak-pool");
  // Each submission that the full queue turned away must have left its line.
  expect("soak-pool queue full", pool.queue_full, CountOf("pool.refused"));
  // The pool is stopped only after the drivers and the conductor have been waited for, so no
  // submission should meet a stopped pool.
  expect("soak-pool has stopped", pool.submit_stopped, 0);
}

// Sets the world up, runs it until the deadline and takes it apart in dependency order: first the
// threads that make work, then the pool and the child processes, then the executors, and last the
// checks on what is left. Returns 2 when the run could not start, otherwise 1 or 0 by the number
// of findings.
int Main(int argc, char** argv) {
  Config config;
  if (!ParseArgs(argc, argv, config)) {
    Usage();
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr ? tmp : "/tmp") + "/kq_soak.XXXXXX";
  // mkdtemp() replaces the X characters in place, so it needs a writable, terminated copy of the
  // pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("soak: mkdtemp");
    return 2;
  }
  config.temp_dir = buf.data();
  // Comes after temp_dir is filled in and before any thread starts, because the conductor and the
  // monitor read Settings().
  SetSettings(config);
  SetLogEcho(config.verbose);
  const Timing timing = TimingFor(config);
  const double total_s = config.minutes * 60.0;
  // A twelfth of the run, kept between 5 and 30 s: 3 minutes give 180 / 12 = 15 s, 30 seconds
  // would give 2.5 and get 5, an hour would give 300 and gets 30.
  const double sample_s = config.sample_seconds > 0
                              ? config.sample_seconds
                              : std::min(30.0, std::max(5.0, total_s / 12.0));
  std::printf(
      "soak: seed %llu (replay with --seed %llu); %.2f min, %d drivers, "
      "load divisor %.1f, slowdown %.1f, samples every %.0f s, folder %s\n",
      static_cast<unsigned long long>(config.seed),
      static_cast<unsigned long long>(config.seed), config.minutes,
      config.drivers, config.load_divisor, config.slowdown, sample_s,
      config.temp_dir.c_str());
  if (!config.without.empty()) {
    std::printf("soak: activities switched off:");
    for (const std::string& name : config.without)
      std::printf(" %s", name.c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
  // A child that crashes leaves no core file behind.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  World& world = TheWorld();
  const bool watchdog = config.Enabled("watchdog");
  // Before any executor: only executors built while it is enabled are
  // watched.
  kq_executor::SetDeadLockDebugMode(true, DEADLOCK_ABORT_MODE_DEFAULT,
                                    timing.deadlock_timeout_s);
  if (watchdog) {
    world.feeds = std::make_unique<FakeWatchdogs>([](const std::string& name) {
      // True for the names that the conductor holds up on purpose. rfind() with position 0 tests
      // for a prefix only, so "soak-pool-1" matches and "soak-pool" does not.
      return name == "soak-stall" || name.rfind("soak-pool-", 0) == 0;
    });
    // The fake side has to be listening before the library is pointed at it by the two calls that
    // follow.
    world.feeds->Start();
    if (kq_watchdog::EnableServiceWatchdog() != SERVICE_WATCHDOG_FEEDING) {
      Finding("setup", "EnableServiceWatchdog() did not start feeding");
    }
    if (kq_watchdog::EnableHardwareWatchdog(world.feeds->DevicePath().c_str(),
                                            1) != 0) {
      Finding("setup", "EnableHardwareWatchdog() refused the FIFO");
    }
  }

  for (int i = 0; i < 4; ++i) {
    auto hub = std::make_unique<Hub>();
    ExecutorSpec spec;
    spec.name = "soak-hub-" + std::to_string(i);
    // Only hub 0 gets the signal role; the teardown relies on this when it asks hubs[0] for the
    // signal counts.
    spec.role = i == 0 ? Role::kSignalHub : Role::kHub;
    // Two hubs in each lane.
    spec.lane = i % 2 == 0 ? JobLane::kDefault : JobLane::kBatched;
    hub->exec =
        CreateExecutor(spec, std::make_shared<Tally>(spec.name), hub->life);
    hub->exec->Run();
    hub->invokable = std::make_unique<kq_invokable>(hub->exec);
    hub->event = std::make_unique<kq_event>(*hub->exec);
    world.hubs.push_back(std::move(hub));
  }
  {
    ExecutorSpec spec;
    spec.name = "soak-stall";
    spec.role = Role::kStall;
    // The watchdog sees a stuck executor in the batched lane as in the
    // shared one.
    spec.lane = JobLane::kBatched;
    world.stall = CreateExecutor(spec, std::make_shared<Tally>(spec.name),
                                 world.stall_life);
    world.stall->Run();
  }
  // The signals are hooked in OnThreadInit(): none may be sent before.
  for (auto& hub : world.hubs) {
    if (!Barrier(*hub->exec, config.Bound(milliseconds(10000)))) {
      Finding("setup", std::string(hub->exec->GetName()) + " did not start");
    }
  }
  {
    kq_worker_pool_options options;
    options.threads = 3;
    options.queue_limit = 32;
    // The same limit from which the length of the conductor's stuck task was derived; changing one
    // alone would break the expected reports.
    options.stuck_limit = timing.stuck_limit;
    options.on_stuck = OnStuck;
    world.pool = kq_worker_pool::Create("soak-pool", options);
    // The run goes on without a pool: the conductor and the teardown both test the pointer.
    if (!world.pool) Finding("setup", "the pool was refused");
  }
  if (watchdog) {
    if (kq_watchdog::NotifyReady() != SERVICE_NOTIFY_SENT ||
        kq_watchdog::NotifyStatus("soak running") != SERVICE_NOTIFY_SENT) {
      Finding("setup", "a notification was not sent");
    }
  }

  // Plain threads that take the semaphore's units.
  StopFlag consumers_stop;
  std::atomic<int> consumers_done{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 2; ++i) {
    consumers.emplace_back([&] {
      while (!consumers_stop.IsSet()) {
        // The timeout lets the thread look at the stop flag about every 50 ms; a plain Wait()
        // could sleep for good once the drivers have stopped posting. Only a result of 1 took a
        // unit and is counted.
        if (world.semaphore.WaitFor(milliseconds(50)) == 1) {
          world.semaphore_taken.fetch_add(1);
        }
      }
      consumers_done.fetch_add(1);
    });
  }

  // Set before the monitor, conductor and drivers start, since the conductor reads it without a
  // lock to decide whether a phase still fits.
  world.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(total_s));
  Monitor monitor(sample_s);
  monitor.Start();
  std::atomic<bool> conductor_done{false};
  std::thread conductor([&] {
    Conductor(timing);
    conductor_done.store(true);
  });
  std::vector<std::unique_ptr<Driver>> drivers;
  std::vector<std::thread> driver_threads;
  // Each flag has its own allocation because an atomic cannot be moved and the threads keep a
  // plain pointer to it while the vector grows.
  std::vector<std::unique_ptr<std::atomic<bool>>> drivers_done;
  for (int i = 0; i < config.drivers; ++i) {
    // Each driver gets its own seed, derived only from the run's seed and its index, so the same
    // --seed gives the same mixes again. Seed 42 gives driver 0 the value 42000126 and driver 1
    // the value 42008045.
    drivers.push_back(std::make_unique<Driver>(
        world, i,
        config.seed * 1000003ULL + static_cast<uint64_t>(i) * 7919ULL));
    drivers_done.push_back(std::make_unique<std::atomic<bool>>(false));
    Driver* const d = drivers.back().get();
    std::atomic<bool>* const done = drivers_done.back().get();
    // The flag is set after Finish(), so JoinWithin() waits for the driver's own clean-up as well.
    driver_threads.emplace_back([d, done] {
      d->Run();
      d->Finish();
      done->store(true);
    });
  }

  // The run.
  StopFlag never;
  while (Clock::now() < world.deadline) {
    // The cast drops fractions of a millisecond. The added millisecond rounds up, so that with 0.4
    // ms left the loop sleeps once instead of spinning on sleeps of zero.
    never.SleepFor(std::chrono::duration_cast<milliseconds>(world.deadline -
                                                            Clock::now()) +
                   milliseconds(1));
  }
  std::printf("soak: %.0f s: stopping the drivers\n", Elapsed());
  std::fflush(stdout);
  world.stop.Set();
  for (size_t i = 0; i < driver_threads.size(); ++i) {
    JoinWithin(driver_threads[i], *drivers_done[i],
               config.Bound(milliseconds(120000)),
               "driver " + std::to_string(i));
  }
  // The stop may come in the middle of either phase, which the conductor does not break off, so
  // both lengths are part of the bound.
  JoinWithin(conductor, conductor_done,
             timing.stall + timing.stuck + config.Bound(milliseconds(90000)),
             "conductor");
  // Stopped after the threads that it watches and before the hubs are taken apart, because its
  // loop uses each hub's executor.
  monitor.Stop();

  // Teardown, each step bounded and checked.
  consumers_stop.Set();
  WaitUntil([&] { return consumers_done.load() == 2; },
            config.Bound(milliseconds(10000)));
  for (std::thread& t : consumers) t.join();
  if (world.pool) {
    world.pool->Stop(WORKER_POOL_STOP_DRAIN);
    // Bounded by hand, as the destructor would wait for as long as a worker is stuck.
    if (!world.pool->Join(config.Bound(milliseconds(30000)))) {
      Finding("teardown.pool", "soak-pool did not end within the bound");
      world.pool.release();  // its destructor would wait without a bound
    } else {
      world.pool.reset();
    }
  }
  // The children still running end within their timeouts (5 s at most).
  bool children_done =
      WaitUntil([&] { return world.processes_in_flight.load() == 0; },
                config.Bound(milliseconds(10000)));
  if (!children_done && config.emulated) {
    // No start is made any more, so a child that is still the emulator
    // has hung in its fork.
    monitor.EndForkHangsNow();
    children_done =
        WaitUntil([&] { return world.processes_in_flight.load() == 0; },
                  config.Bound(milliseconds(10000)));
  }
  if (!children_done) {
    Finding("process.unfinished",
            std::to_string(world.processes_in_flight.load()) +
                " children without a completion");
    CheckChildren(milliseconds(0), true);
  }
  // The signal set still reports: one more of each comes through.
  if (config.Enabled("signal")) {
    SoakExecutor& hub0 = *world.hubs[0]->exec;
    for (const int signo : {SIGUSR1, SIGUSR2}) {
      // Read before the signal is sent, so that a quick report cannot be overlooked. One signal is
      // awaited before the next is sent, because pending standard signals of the same number merge
      // into one.
      const uint64_t before = hub0.Signals(signo);
      (signo == SIGUSR1 ? world.signals_sent_usr1 : world.signals_sent_usr2)
          .fetch_add(1);
      ::kill(::getpid(), signo);
      if (!WaitUntil([&] { return hub0.Signals(signo) > before; },
                     config.Bound(milliseconds(10000)))) {
        Finding("signal.lost",
                "signal " + std::to_string(signo) + " was not reported");
      }
    }
  }
  {
    SoakExecutor& hub0 = *world.hubs[0]->exec;
    Count("signal.reported.usr1", hub0.Signals(SIGUSR1));
    Count("signal.reported.usr2", hub0.Signals(SIGUSR2));
    // Fewer reports than signals are fine, since signals sent close together merge; only more
    // reports than signals are impossible without a fault.
    if (hub0.Signals(SIGUSR1) > world.signals_sent_usr1.load() ||
        hub0.Signals(SIGUSR2) > world.signals_sent_usr2.load()) {
      Finding("signal.extra", "more signals reported than sent");
    }
  }
  for (auto& hub : world.hubs) {
    SoakExecutor& exec = *hub->exec;
    // Claims the timers still on record and stops each in the way its form requires, by id or by
    // handle. Each stop is counted, as ReconcileLines() allows at most that many "not found"
    // lines.
    for (const std::shared_ptr<TimerRec>& rec : exec.timers().ClaimAll()) {
      Count("timer.stop");
      if (rec->form == TimerRec::kShort16Repeat) {
        exec.StopTimer(rec->id);
      } else {
        exec.StopTimer(rec->handle);
      }
      exec.timers().ConfirmStop(exec, rec);
    }
    if (!WaitUntil([&] { return exec.timers().Running() == 0; },
                   config.Bound(milliseconds(20000)))) {
      Finding("timer.unfinished", std::string(exec.GetName()) + ": " +
                                      std::to_string(exec.timers().Running()) +
                                      " timers not ended or confirmed");
    }
    // Releases the waits that are still pending; the event may be dropped only when their list is
    // empty.
    hub->event->notify_all();
    if (!WaitUntil(
            [&] {
              std::lock_guard<std::mutex> lock(hub->waits_mutex);
              return hub->waits.empty();
            },
            config.Bound(milliseconds(10000)))) {
      Finding("event.unfinished",
              std::string(exec.GetName()) + ": waits never completed");
    }
    // The event was built on a reference to the executor and the invokable shares it, so both go
    // while the executor still runs. The barrier after them shows that it has worked through what
    // was queued until then.
    hub->event.reset();
    hub->invokable.reset();
    if (!Barrier(exec, config.Bound(milliseconds(10000)))) {
      Finding("teardown.barrier", exec.GetName());
    }
  }
  // Read here because world.stall is moved from further down and then no longer points to the
  // executor.
  const uint64_t stall_reports = world.stall->DeadlockReports();
  // The hubs and the stall executor: quit, joined, dropped, and their lines
  // checked like the churned executors'.
  std::vector<std::pair<std::shared_ptr<SoakExecutor>, std::shared_ptr<Life>>>
      longlived;
  for (auto& hub : world.hubs)
    longlived.emplace_back(std::move(hub->exec), hub->life);
  longlived.emplace_back(std::move(world.stall), world.stall_life);
  // All are told to quit before the first is waited for, so that they wind down side by side.
  for (auto& entry : longlived) entry.first->Quit();
  for (auto& entry : longlived) {
    SoakExecutor& exec = *entry.first;
    if (!WaitUntil([&] { return exec.GetState() == EXECUTOR_STATE_ENDED; },
                   config.Bound(milliseconds(20000)))) {
      Finding("teardown.hung", std::string(exec.GetName()) + " did not end");
      // Join() could block for good on an executor that has not ended. It gets no grave either, so
      // it is not reported a second time as leaked.
      continue;
    }
    exec.Join();
    std::lock_guard<std::mutex> lock(world.morgue_mutex);
    world.morgue.push_back(
        Grave{exec.GetName(), exec.tally_ptr(), entry.second, Clock::now()});
  }
  // Drops the soak's own references; the destruction that the graves wait for can happen only
  // after this.
  longlived.clear();
  // The result is not needed: a grave that is still alive after the bound is reported by the final
  // sweep.
  WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(world.morgue_mutex);
        for (const Grave& g : world.morgue) {
          if (!g.life->destroyed.load()) return false;
        }
        return true;
      },
      config.Bound(milliseconds(10000)));
  {
    std::lock_guard<std::mutex> lock(world.long_mutex);
    for (const LongDelayed& p : world.long_delayed) {
      const DelayedPostState s = p.post.GetState();
      // Posts due after the run must not have run. One whose cancel succeeded has to say
      // cancelled, and the others must have stayed pending through the quit.
      const bool cancelled = p.cancel_result == DELAYED_POST_CANCEL_DONE;
      if (p.token->HasRun() ||
          s != (cancelled ? DELAYED_POST_CANCELLED : DELAYED_POST_PENDING)) {
        Finding("delayed.after-quit",
                "a post due after the run is in state " + std::to_string(s));
      }
      Count("delayed.left-pending");
    }
    world.long_delayed.clear();
  }
  // Looked at before the final sweep, which takes the lines under this name for its own check.
  const NamedLines stall_named = PeekNamedLines("soak-stall");
  const uint64_t stall_lines = stall_named.deadlock;
  const uint64_t stall_running = stall_named.running;
  SweepMorgue(true);
  {
    // What is left holds the handles (and so the completions) of children
    // that never completed; each was a finding already.
    std::lock_guard<std::mutex> lock(world.children_mutex);
    world.children.clear();
  }
  if (watchdog) {
    // The wait for the datagram is entered only if the notification was sent, so a refused one
    // does not cost the whole bound.
    if (kq_watchdog::NotifyStopping() != SERVICE_NOTIFY_SENT ||
        !world.feeds->WaitForDatagram("STOPPING=1",
                                      config.Bound(milliseconds(10000)))) {
      Finding("feeds.stopping", "STOPPING=1 did not arrive");
    }
    if (kq_watchdog::DisableHardwareWatchdog() != 0 ||
        !world.feeds->WaitForMagicClose(config.Bound(milliseconds(10000)))) {
      Finding("feeds.device",
              "no magic close and end of file after the disable");
    }
    // Only after both waits, as the fake side has to keep reading for them to succeed.
    world.feeds->Stop();
  }
  // The consumers have ended, so nothing else takes units now. With 1000 posted and 990 taken,
  // exactly 10 have to be left.
  uint64_t drained = 0;
  while (world.semaphore.TryWait() == 1) ++drained;
  if (world.semaphore_posted.load() != world.semaphore_taken.load() + drained) {
    Finding("semaphore.accounting",
            std::to_string(world.semaphore_posted.load()) + " units posted, " +
                std::to_string(world.semaphore_taken.load()) + " taken and " +
                std::to_string(drained) + " left");
  }
  Count("semaphore.units", world.semaphore_posted.load());
  // Checked after the executors, the delayed posts and the child records have been let go, since
  // those can hold jobs.
  if (!WaitUntil([] { return Token::Live() == 0; },
                 config.Bound(milliseconds(5000)))) {
    Finding("job.leaked",
            std::to_string(Token::Live()) + " jobs neither run nor destroyed");
  }
  if (CallbackCounter::Live() != 0) {
    Finding("timer.callback-leaked",
            std::to_string(CallbackCounter::Live()) +
                " timer callbacks alive after the hubs ended");
  }
  // A second round for forks that hung after the earlier wait was satisfied; each would otherwise
  // count as a child left.
  if (config.emulated) monitor.EndForkHangsNow();
  if (!WaitUntil([] { return ListChildren().empty(); },
                 config.Bound(milliseconds(5000)))) {
    Finding("process.child-left", std::to_string(ListChildren().size()) +
                                      " children left after the hubs ended");
  }
  // Placed after the last signal and timer stop have been counted, as it compares those counts
  // with the log.
  ReconcileLines(world, stall_lines, stall_running, stall_reports, watchdog);
  Count("jobs.made", Token::Made());

  // The report.
  PrintCounts();
  // Evaluated before the findings are gathered and counted below, so that a finding about growth
  // is part of the verdict.
  const std::string growth =
      monitor.sampler().PrintAndCheck(config.slowdown > 1);
  std::printf("%s\n", growth.c_str());
  // Printed for the reader only; no check is made on the figures after the teardown.
  const Reading after = ReadResources();
  std::printf(
      "after teardown: fds %lld threads %lld heap %lld KiB rss %lld KiB\n",
      static_cast<long long>(after.fds), static_cast<long long>(after.threads),
      static_cast<long long>(after.heap_kib),
      static_cast<long long>(after.rss_kib));
  if (watchdog)
    std::printf("\nOutside watchdogs: %s\n", world.feeds->Summary().c_str());
  PrintLines();
  const auto findings = FindingsByKind();
  if (!findings.empty()) {
    std::printf("\nFindings by kind:\n");
    for (const auto& entry : findings) {
      std::printf("  %-34s %8zu\n", entry.first.c_str(), entry.second);
    }
  }
  RemoveTree(config.temp_dir);
  // Taken once, so that the verdict, the printed number and the exit status agree.
  const std::size_t total = FindingCount();
  std::printf(
      "\nsoak: %s (seed %llu, %.1f min, %d drivers, %llu actions, %llu jobs, "
      "%zu findings)\n",
      total == 0 ? "PASS" : "FAIL",
      static_cast<unsigned long long>(config.seed), Elapsed() / 60.0,
      config.drivers, static_cast<unsigned long long>(CountOf("driver.steps")),
      static_cast<unsigned long long>(Token::Made()), total);
  std::fflush(stdout);
  return total == 0 ? 0 : 1;
}

}  // namespace

}  // namespace kq_soak

int main(int argc, char** argv) { return kq_soak::Main(argc, argv); }
