// SPDX-License-Identifier: MIT
// The stateless helpers: calendar time, strings, shell commands, thread
// identity and disk space.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kq_osal/kq_osal.h"

using namespace kq::osal;

// Calls each helper once in a straight line and prints what it returns or fills in; no step uses
// an earlier step's result.
int main() {
  x_tm_t now = x_gettime();
  std::string text;
  // The seconds come from a second clock read, so they can be later than the time in text.
  x_time_to_default_fmt(now, text);
  std::printf("UTC now: %s (2000-based seconds %u)\n", text.c_str(),
              x_get_sys_time());
  std::printf("built: %s\n", x_get_build_time(__DATE__, __TIME__).c_str());

  std::vector<std::string> fields;
  x_str_util::split("a,b,,c", ',', fields);
  std::printf("split gives %zu fields\n", fields.size());
  std::string name = "sensor #1 (left)";
  std::printf("identifier: %s\n", regular_str(name).c_str());

  std::vector<std::string> lines;
  kq::proc::ExecProc("uname -sm", lines);
  // Indexing an empty vector is undefined, so no output means no line.
  if (!lines.empty()) std::printf("uname: %s", lines[0].c_str());

  std::printf("this thread: %s\n",
              getThreadIdOfString(std::this_thread::get_id()).c_str());
  uint32_t free_kib = 0, total_kib = 0;
  if (kq_df("/", &free_kib, &total_kib) == 0) {
    // Integer division rounds down: 2047 KiB prints as 1 MiB.
    std::printf("/: %u of %u MiB free\n", free_kib / 1024, total_kib / 1024);
  }
  return 0;
}
