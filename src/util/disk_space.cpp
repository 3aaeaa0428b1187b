// SPDX-License-Identifier: MIT
#include "util/disk_space.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstdint>

#include "foundation/log_macros.h"
#include "kq_osal/thread_identity.h"

namespace kq {
namespace osal {

// Measures the file system that holds path through statfs() and reports KiB; the free figure comes
// from f_bfree, so it includes blocks reserved for privileged users.
int kq_df(const char* path, uint32_t* free_kib, uint32_t* total_kib) {
  // Zeroed before the checks, so a -1 return leaves 0 in whichever output was passed.
  if (free_kib != nullptr) *free_kib = 0;
  if (total_kib != nullptr) *total_kib = 0;
  if (path == nullptr || free_kib == nullptr || total_kib == nullptr) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  struct statfs info {};
  if (statfs(path, &info) != 0) {
    KQ_LOG_ERROR("statfs %s failed, errno %d", path, errno);
    return -1;
  }
  // With 4096-byte blocks, 1000 free blocks give 4000 KiB.
  const auto block_size = static_cast<uint64_t>(info.f_bsize);
  *free_kib = BlocksToKib(info.f_bfree, block_size);
  *total_kib = BlocksToKib(info.f_blocks, block_size);
  return 0;
}

}  // namespace osal
}  // namespace kq
