// SPDX-License-Identifier: MIT
// Block counts to KiB for kq_df(), in a header of its own so that tests can
// check the arithmetic for file systems that no test machine has.
#ifndef KQ_OSAL_SRC_UTIL_DISK_SPACE_H
#define KQ_OSAL_SRC_UTIL_DISK_SPACE_H

#include <cstdint>

namespace kq {
namespace osal {

// blocks * block_size / 1024, multiplied in 64 bits so that no block count
// overflows (a 32-bit product would wrap at 4 GiB), then cut to its low 32
// bits: 4 TiB and more wrap around.
inline uint32_t BlocksToKib(uint64_t blocks, uint64_t block_size) {
  return static_cast<uint32_t>(blocks * block_size / 1024u);
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_UTIL_DISK_SPACE_H
