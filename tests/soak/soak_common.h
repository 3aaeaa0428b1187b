// SPDX-License-Identifier: MIT
// What every part of the soak shares: its settings, the findings it reports,
// the counters of what it did, the tokens that prove each job ran once or
// was destroyed unrun, and small bounded waiting helpers.
//
// The soak uses the library only through its public headers, as an
// application would. Everything here is safe to use from any thread.
#ifndef KQ_OSAL_TESTS_SOAK_SOAK_COMMON_H
#define KQ_OSAL_TESTS_SOAK_SOAK_COMMON_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace kq {
namespace osal {
class kq_executor;
}  // namespace osal
}  // namespace kq

namespace kq_soak {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The run's settings, parsed once by main() and read-only afterwards.
struct Config {
  double minutes = 3.0;
  uint64_t seed = 0;
  int drivers = 8;
  // Multiplies every pause between two actions of a driver and divides the
  // rate of the costly activities; above 1 under an emulator.
  double load_divisor = 1.0;
  // Multiplies every bound the soak waits for (qemu runs several times
  // slower than the host).
  double slowdown = 1.0;
  // Under an emulator (--emulated): wider bounds, less load, and what the
  // emulator itself does differently is allowed for.
  bool emulated = false;
  // Thread-creating actions (a churned executor, a churned pool) per second
  // at most; 0: no limit. qemu-user keeps memory of every guest thread that
  // ever ran, so an emulated run limits them.
  double thread_rate = 0;
  // Seconds between two resource samples; 0: scaled from the run's length.
  double sample_seconds = 0;
  // The activities switched off by name (--without).
  std::vector<std::string> without;
  bool verbose = false;
  // The private temporary folder (made by main()).
  std::string temp_dir;

  bool Enabled(const std::string& activity) const;
  // @p base scaled by slowdown.
  milliseconds Bound(milliseconds base) const;
};

const Config& Settings();
void SetSettings(const Config& config);

// Findings: anything that breaks an invariant. Each is printed at once (the
// first few of each kind in full) and counted; any finding fails the run.
void Finding(const std::string& kind, const std::string& detail);
std::size_t FindingCount();
// The findings by kind, for the closing report.
std::map<std::string, std::size_t> FindingsByKind();

// Counters of what the soak did, by name ("invoke", "post.refused", ...),
// printed as a table at the end.
void Count(const char* what, uint64_t n = 1);
uint64_t CountOf(const std::string& what);
std::map<std::string, uint64_t> Counts();

// Seconds since the soak started, for messages.
double Elapsed();

// A deterministic random source per driver thread (seeded from the run's
// seed and the driver's index).
class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  // Uniform in [lo, hi].
  int Between(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(engine_);
  }
  bool Chance(double p) {
    return std::uniform_real_distribution<double>(0, 1)(engine_) < p;
  }
  uint64_t Next() { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

// The tally of one target (an executor, a pool) for the jobs handed to it:
// how many tokens were made, run, destroyed unrun, and how many of the
// unrun ones the library refused at once (so were never queued).
struct Tally {
  explicit Tally(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<uint64_t> made{0};
  std::atomic<uint64_t> ran{0};
  std::atomic<uint64_t> unrun{0};
  std::atomic<uint64_t> refused_post{0};
  std::atomic<uint64_t> refused_call{0};
  // Unrun jobs that never went through the application queue of an
  // executor (a pool's task, a delayed post's callable): not counted in the
  // executor's "destroyed unrun" line.
  std::atomic<uint64_t> unrun_elsewhere{0};
};

// A token rides in a job (through a std::shared_ptr, so copies of a
// std::function share it). Run() marks it run (a second run is a finding);
// the last owner's release counts it as run or destroyed unrun in its
// tally. Made, run and destroyed-unrun tokens are also counted globally, so
// that the end of the run can prove every token was finished.
class Token {
 public:
  // @p elsewhere: an unrun token does not count in the executor's line.
  Token(std::shared_ptr<Tally> tally, const char* kind, bool elsewhere = false);
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // The job runs; returns false (after the finding) on a second run.
  bool Run();
  bool HasRun() const { return ran_.load() != 0; }
  Tally& tally() { return *tally_; }

  static uint64_t Live();
  static uint64_t Made();

 private:
  std::shared_ptr<Tally> tally_;
  const char* kind_;
  bool elsewhere_;
  std::atomic<int> ran_{0};
  uint32_t magic_;
};

using TokenPtr = std::shared_ptr<Token>;
inline TokenPtr MakeToken(const std::shared_ptr<Tally>& tally, const char* kind,
                          bool elsewhere = false) {
  return std::make_shared<Token>(tally, kind, elsewhere);
}

// Waits until @p done() holds or @p bound passes (polling every few ms);
// true when it held.
bool WaitUntil(const std::function<bool()>& done, milliseconds bound);

// Waits up to @p bound for a job queued on @p exec behind everything queued
// so far from this thread; true when it ran.
bool Barrier(kq::osal::kq_executor& exec, milliseconds bound);

// Lets at most Settings().thread_rate callers a second through (any thread).
bool TakeThreadSlot();

// A flag that pausing threads sleep on, with bounded waits.
class StopFlag {
 public:
  void Set();
  bool IsSet() const { return set_.load(); }
  // Sleeps up to @p time; returns true when the flag was set meanwhile.
  bool SleepFor(milliseconds time);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace kq_soak

#endif  // KQ_OSAL_TESTS_SOAK_SOAK_COMMON_H
