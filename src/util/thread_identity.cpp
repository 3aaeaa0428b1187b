// SPDX-License-Identifier: MIT
#include "kq_osal/thread_identity.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace kq {
namespace osal {
namespace {

// The POSIX handle behind an identity. std::thread::id holds exactly that
// handle (libstdc++ and libc++ alike), and its only public way out is the
// stream output, which would pull the whole iostream and locale machinery
// into the library for one number.
unsigned long long HandleOf(const std::thread::id& id) {
  static_assert(sizeof(std::thread::id) == sizeof(pthread_t) &&
                    std::is_trivially_copyable<std::thread::id>::value,
                "std::thread::id is expected to hold the pthread_t only");
  pthread_t handle;
  std::memcpy(&handle, &id, sizeof handle);
  return static_cast<unsigned long long>(handle);
}

}  // namespace

std::string getThreadIdOfString(const std::thread::id& id) {
  // The texts of the standard library's stream output for an identity.
  if (id == std::thread::id()) return "thread::id of a non-executing thread";
  char text[24];  // the largest 64-bit number has 20 digits
  std::snprintf(text, sizeof text, "%llu", HandleOf(id));
  return text;
}

int32_t ConvertTID(std::thread::id id) {
  // Clamped, so that a 64-bit build gives the same value as a 32-bit one,
  // where a decimal read of the text saturates at INT32_MAX. An empty
  // identity has the handle 0.
  const unsigned long long handle = HandleOf(id);
  return handle > INT32_MAX ? INT32_MAX : static_cast<int32_t>(handle);
}

}  // namespace osal
}  // namespace kq
