// SPDX-License-Identifier: MIT
#include "soak_common.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "kq_osal/executor.h"

namespace kq_soak {

namespace {

// Function-local static, built on first use. Settings() hands out a reference to this same object,
// so a later SetSettings() shows through references already held.
Config& MutableSettings() {
  static Config config;
  return config;
}

// Taken during static initialization, so Elapsed() also includes time spent before main() begins.
const Clock::time_point kStart = Clock::now();

// Findings and counters live for the whole process (the log sink may still
// count after main() has returned), so they are never destroyed.
struct Books {
  // Guards all three members below; total_findings is kept equal to the sum of the values in
  // findings.
  std::mutex mutex;
  std::map<std::string, std::size_t> findings;
  std::map<std::string, uint64_t> counts;
  std::size_t total_findings = 0;
};

Books& TheBooks() {
  static Books* books = new Books;
  return *books;
}

std::atomic<uint64_t> g_tokens_made{0};
std::atomic<uint64_t> g_tokens_live{0};

constexpr uint32_t kTokenAlive = 0x70cc3a11u;
constexpr uint32_t kTokenDead = 0xdeadbeefu;
// Full details for the first findings of each kind; the rest are counted.
constexpr std::size_t kDetailsPerKind = 8;

}  // namespace

bool Config::Enabled(const std::string& activity) const {
  return std::find(without.begin(), without.end(), activity) == without.end();
}

// A slowdown below 1 counts as 1, so bounds are stretched but never shortened: 200 ms becomes 500
// ms at 2.5 and stays 200 ms at 0.5. Fractions of a millisecond are dropped.
milliseconds Config::Bound(milliseconds base) const {
  return milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) *
                                           std::max(1.0, slowdown)));
}

const Config& Settings() { return MutableSettings(); }
// The assignment takes no lock, so it must not overlap with reads of the settings on other
// threads.
void SetSettings(const Config& config) { MutableSettings() = config; }

void Finding(const std::string& kind, const std::string& detail) {
  // What was printed so far comes first.
  std::fflush(stdout);
  Books& books = TheBooks();
  std::size_t seen;
  {
    std::lock_guard<std::mutex> lock(books.mutex);
    // The number is copied under the lock so that printing can happen outside it. Each caller gets
    // its own number per kind: 1 to 8 print in full, 9 prints the notice once, and from 10 on
    // nothing is printed.
    seen = ++books.findings[kind];
    ++books.total_findings;
  }
  if (seen <= kDetailsPerKind) {
    std::fprintf(stderr, "soak: FINDING at %.1f s [%s] %s\n", Elapsed(),
                 kind.c_str(), detail.c_str());
  } else if (seen == kDetailsPerKind + 1) {
    std::fprintf(stderr,
                 "soak: FINDING [%s] more of this kind are counted only\n",
                 kind.c_str());
  }
}

std::size_t FindingCount() {
  Books& books = TheBooks();
  std::lock_guard<std::mutex> lock(books.mutex);
  return books.total_findings;
}

std::map<std::string, std::size_t> FindingsByKind() {
  Books& books = TheBooks();
  std::lock_guard<std::mutex> lock(books.mutex);
  return books.findings;
}

void Count(const char* what, uint64_t n) {
  Books& books = TheBooks();
  std::lock_guard<std::mutex> lock(books.mutex);
  books.counts[what] += n;
}

uint64_t CountOf(const std::string& what) {
  Books& books = TheBooks();
  std::lock_guard<std::mutex> lock(books.mutex);
  // find() rather than operator[], so asking about an unknown name returns 0 without adding an
  // entry that Counts() would then show.
  const auto it = books.counts.find(what);
  return it == books.counts.end() ? 0 : it->second;
}

std::map<std::string, uint64_t> Counts() {
  Books& books = TheBooks();
  std::lock_guard<std::mutex> lock(books.mutex);
  return books.counts;
}

double Elapsed() {
  return std::chrono::duration<double>(Clock::now() - kStart).count();
}

Token::Token(std::shared_ptr<Tally> tally, const char* kind, bool elsewhere)
    : tally_(std::move(tally)),
      kind_(kind),
      elsewhere_(elsewhere),
      magic_(kTokenAlive) {
  tally_->made.fetch_add(1);
  g_tokens_made.fetch_add(1);
  g_tokens_live.fetch_add(1);
}

Token::~Token() {
  if (magic_ != kTokenAlive) {
    Finding("token.destroyed-twice",
            std::string(kind_) + " on " + tally_->name);
    return;
  }
  magic_ = kTokenDead;
  // Once all tokens of a tally are gone, made equals ran plus unrun. unrun_elsewhere is a subset
  // of unrun, not an addition to it.
  if (ran_.load() == 0) {
    tally_->unrun.fetch_add(1);
    if (elsewhere_) tally_->unrun_elsewhere.fetch_add(1);
  }
  g_tokens_live.fetch_sub(1);
}

bool Token::Run() {
  if (magic_ != kTokenAlive) {
    Finding("token.run-after-destruction",
            std::string(kind_) + " on " + tally_->name);
    return false;
  }
  // fetch_add returns the old value, so even with concurrent calls exactly one caller sees 0,
  // counts the run and gets true.
  if (ran_.fetch_add(1) != 0) {
    Finding("job.ran-twice", std::string(kind_) + " on " + tally_->name);
    return false;
  }
  tally_->ran.fetch_add(1);
  return true;
}

uint64_t Token::Live() { return g_tokens_live.load(); }
uint64_t Token::Made() { return g_tokens_made.load(); }

// The condition is tested before the deadline, so even a zero bound evaluates it once. The return
// can come later than the bound by one sleep plus the time done() takes.
bool WaitUntil(const std::function<bool()>& done, milliseconds bound) {
  const Clock::time_point end = Clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// Sends an empty job through the executor and waits for it. False means only that the job had not
// finished within the bound.
bool Barrier(kq::osal::kq_executor& exec, milliseconds bound) {
  std::future<void> done = exec.Call([] {});
  return done.wait_for(bound) == std::future_status::ready;
}

bool TakeThreadSlot() {
  static std::atomic<int64_t> next_ns{0};
  const double rate = Settings().thread_rate;
  if (rate <= 0) return true;
  // Smallest gap between two slots in nanoseconds; a rate of 50 gives 20,000,000, or 20 ms.
  const int64_t step = static_cast<int64_t>(1e9 / rate);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          Clock::now().time_since_epoch())
                          .count();
  int64_t next = next_ns.load();
  while (now >= next) {
    // The next slot is counted from now, so idle time does not save up slots for a burst. A failed
    // exchange reloads next, and the loop then tests whether another thread has already taken this
    // slot.
    if (next_ns.compare_exchange_weak(next, now + step)) return true;
  }
  return false;
}

void StopFlag::Set() {
  {
    // Storing under the mutex keeps the change from falling between a sleeper's test of the flag
    // and its wait, where the notification would be missed.
    std::lock_guard<std::mutex> lock(mutex_);
    set_.store(true);
  }
  cv_.notify_all();
}

bool StopFlag::SleepFor(milliseconds time) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True means stop was requested, at once if the flag was already set; false means the full time
  // passed. The predicate filters out spurious wakeups.
  return cv_.wait_for(lock, time, [this] { return set_.load(); });
}

}  // namespace kq_soak
