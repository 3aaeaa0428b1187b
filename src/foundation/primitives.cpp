// SPDX-License-Identifier: MIT
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "kq_osal/base.h"

namespace kq {
namespace osal {
namespace {

// One nanosleep with the record as both request and remainder, resumed with
// what is left whenever a signal interrupts it.
void sleep_for(time_t seconds, long nanoseconds) {
  timespec remaining{};
  remaining.tv_sec = seconds;
  remaining.tv_nsec = nanoseconds;
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void sleep_ms(unsigned int ms) {
  if (ms == 0) return;
  sleep_for(static_cast<time_t>(ms / 1000),
            static_cast<long>(ms % 1000) * 1000000L);
}

void sleep_us(unsigned int us) {
  if (us == 0) return;
  sleep_for(static_cast<time_t>(us / 1000000),
            static_cast<long>(us % 1000000) * 1000L);
}

uint32_t get_tickcount32(unsigned int divisor) {
  return static_cast<uint32_t>(get_tickcount64(divisor));
}

uint64_t get_tickcount64(unsigned int divisor) {
  const uint64_t ms = steady_ns() / 1000000u;
  return divisor == 0 ? ms : ms / divisor;
}

uint64_t get_tick_us64() { return steady_ns() / 1000u; }

int get_current_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

}  // namespace osal
}  // namespace kq
