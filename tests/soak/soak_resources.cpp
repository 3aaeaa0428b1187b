// SPDX-License-Identifier: MIT
#include "soak_resources.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "soak_common.h"

namespace kq_soak {

namespace {

int64_t CountEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The number after "<key>:" in /proc/self/status.
int64_t StatusField(const std::string& status, const char* key) {
  const std::size_t at = status.find(std::string("\n") + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtoll(status.c_str() + at + std::strlen(key) + 2, nullptr, 10);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a later floor may exceed the first steady-state floor by. The
// descriptors and threads of up to three churned executors per driver, and
// the pipes of the children in flight, come and go within a window; a leak
// of one per executor, child or watch passes these bounds within minutes.
// Heap and
// resident memory get room for the allocator's and the library's caches
// settling (per-thread job blocks, timer pools that only grow) and, under
// an emulator, for its code cache.
struct Bounds {
  int64_t fds;
  int64_t threads;
  int64_t heap_kib;
  int64_t rss_kib;
};

// qemu-user keeps about 170 KiB of its own for every guest thread that
// ever ran (measured with qemu-arm 7.2 on a program that only starts and
// joins threads), so under it the resident memory grows with the churn:
// reported, not judged (-1).
Bounds BoundsFor(bool emulated) {
  return emulated ? Bounds{64, 16, 4 * 1024, -1}
                  : Bounds{64, 16, 4 * 1024, 16 * 1024};
}

void Lower(Reading& a, const Reading& b) {
  a.fds = std::min(a.fds, b.fds);
  a.threads = std::min(a.threads, b.threads);
  a.heap_kib = std::min(a.heap_kib, b.heap_kib);
  a.rss_kib = std::min(a.rss_kib, b.rss_kib);
}

void Raise(Reading& a, const Reading& b) {
  a.fds = std::max(a.fds, b.fds);
  a.threads = std::max(a.threads, b.threads);
  a.heap_kib = std::max(a.heap_kib, b.heap_kib);
  a.rss_kib = std::max(a.rss_kib, b.rss_kib);
}

}  // namespace

Reading ReadResources() {
  Reading r;
  r.fds = CountEntries("/proc/self/fd") - 1;  // less the one opendir() holds
  const std::string status = "\n" + ReadFile("/proc/self/status");
  r.threads = StatusField(status, "Threads");
  r.rss_kib = StatusField(status, "VmRSS");
  const struct mallinfo2 info = ::mallinfo2();
  r.heap_kib = static_cast<int64_t>((info.uordblks + info.hblkhd) / 1024);
  return r;
}

void Sampler::Add(const Reading& r) {
  if (current_.readings == 0) {
    current_.low = current_.high = r;
  } else {
    Lower(current_.low, r);
    Raise(current_.high, r);
  }
  ++current_.readings;
}

void Sampler::CloseRow(double at_s) {
  if (current_.readings == 0) return;
  current_.at_s = at_s;
  rows_.push_back(current_);
  current_ = SampleRow{};
}

std::string Sampler::PrintAndCheck(bool emulated) const {
  const Bounds bounds = BoundsFor(emulated);
  std::printf(
      "\nResource samples (lowest .. highest reading of each window; "
      "one reading a second):\n");
  std::printf("%8s %5s %13s %11s %21s %21s\n", "at (s)", "reads", "fds",
              "threads", "heap in use (KiB)", "RSS (KiB)");
  for (const SampleRow& row : rows_) {
    std::printf(
        "%8.0f %5d %6lld..%-6lld %5lld..%-5lld %10lld..%-10lld "
        "%10lld..%-10lld\n",
        row.at_s, row.readings, static_cast<long long>(row.low.fds),
        static_cast<long long>(row.high.fds),
        static_cast<long long>(row.low.threads),
        static_cast<long long>(row.high.threads),
        static_cast<long long>(row.low.heap_kib),
        static_cast<long long>(row.high.heap_kib),
        static_cast<long long>(row.low.rss_kib),
        static_cast<long long>(row.high.rss_kib));
  }
  char verdict[512];
  if (rows_.size() < 3) {
    std::snprintf(verdict, sizeof verdict,
                  "growth: not judged (%zu samples; 3 needed)", rows_.size());
    Finding("resources.too-few-samples", verdict);
    return verdict;
  }
  // The first window holds the start-up (first executors, pools, caches
  // warming); the second is the first steady-state one.
  const SampleRow& steady = rows_[1];
  Reading worst = steady.low;
  for (std::size_t i = 2; i < rows_.size(); ++i) Raise(worst, rows_[i].low);
  struct Check {
    const char* what;
    int64_t base, worst, bound;
  };
  const Check checks[] = {
      {"fds", steady.low.fds, worst.fds, bounds.fds},
      {"threads", steady.low.threads, worst.threads, bounds.threads},
      {"heap KiB", steady.low.heap_kib, worst.heap_kib, bounds.heap_kib},
      {"RSS KiB", steady.low.rss_kib, worst.rss_kib, bounds.rss_kib},
  };
  // The heap floor's trend over the steady rows (least squares), as a rate:
  // a slow leak shows there before it passes the bound.
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 1; i < rows_.size(); ++i) {
    const double x = rows_[i].at_s / 3600.0;
    const double y = static_cast<double>(rows_[i].low.heap_kib);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double denominator = n * sxx - sx * sx;
  const double slope = denominator > 0 ? (n * sxy - sx * sy) / denominator : 0;
  char trend[128];
  std::snprintf(trend, sizeof trend, "heap floor trend %+.0f KiB/h; ", slope);
  std::string text =
      std::string(trend) + "growth of the floors over the sample at " +
      std::to_string(static_cast<long long>(steady.at_s)) + " s (bound):";
  for (const Check& c : checks) {
    const int64_t growth = c.worst - c.base;
    text +=
        std::string(" ") + c.what + " " + std::to_string(growth) + " (" +
        (c.bound < 0 ? std::string("not judged") : std::to_string(c.bound)) +
        ")";
    if (c.bound >= 0 && growth > c.bound) {
      Finding("resources.growth", std::string(c.what) + " floor grew by " +
                                      std::to_string(growth) + " from " +
                                      std::to_string(c.base) + " (bound " +
                                      std::to_string(c.bound) + ")");
    }
  }
  return text;
}

std::vector<Child> ListChildren() {
  std::vector<Child> children;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return children;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string stat =
        ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == self) {
      children.push_back(
          Child{static_cast<pid_t>(std::atol(e->d_name)), state});
    }
  }
  ::closedir(d);
  return children;
}

}  // namespace kq_soak
