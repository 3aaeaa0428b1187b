// SPDX-License-Identifier: MIT
// The process's resources as the soak watches them: open descriptors,
// threads, heap in use and resident memory, read from /proc and mallinfo2();
// and the soak's child processes (zombies among them).
#ifndef KQ_OSAL_TESTS_SOAK_SOAK_RESOURCES_H
#define KQ_OSAL_TESTS_SOAK_SOAK_RESOURCES_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kq_soak {

struct Reading {
  int64_t fds = 0;
  int64_t threads = 0;
  int64_t heap_kib = 0;  // mallinfo2(): bytes in use (arena and mmapped)
  int64_t rss_kib = 0;   // VmRSS
};

Reading ReadResources();

// One row of the samples table: the lowest and highest readings taken
// during its window (one reading a second). The lowest is what is left when
// the transient load (executors being churned, children and watches in
// flight) is at its smallest, so a leak shows as a floor that rises.
struct SampleRow {
  double at_s = 0;  // end of the window, seconds since the start
  int readings = 0;
  Reading low;
  Reading high;
};

class Sampler {
 public:
  void Add(const Reading& r);
  // Closes the current window as a row at @p at_s.
  void CloseRow(double at_s);
  const std::vector<SampleRow>& Rows() const { return rows_; }
  // Prints the table; checks the floors of the rows after the first
  // steady-state row against the bounds (findings); returns the line that
  // states the bounds and the verdict. Under an emulator the resident
  // memory is the emulator's own and is reported, not judged.
  std::string PrintAndCheck(bool emulated) const;

 private:
  std::vector<SampleRow> rows_;
  SampleRow current_;
};

struct Child {
  pid_t pid;
  char state;  // as /proc/<pid>/stat gives it ('Z': zombie)
};

// The direct children of this process.
std::vector<Child> ListChildren();

}  // namespace kq_soak

#endif  // KQ_OSAL_TESTS_SOAK_SOAK_RESOURCES_H
