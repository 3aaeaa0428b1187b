// SPDX-License-Identifier: MIT
#include "kq_osal/thread_identity.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace kq {
namespace osal {

std::string getThreadIdOfString(const std::thread::id& id) {
  std::ostringstream stream;
  stream << id;
  return stream.str();
}

int32_t ConvertTID(std::thread::id id) {
  const std::string text = getThreadIdOfString(id);
  // Read in 64 bits and clamp, so that a 64-bit build gives the same value
  // as a 32-bit one, where strtol itself saturates at INT32_MAX.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace osal
}  // namespace kq
