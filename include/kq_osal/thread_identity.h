// SPDX-License-Identifier: MIT
/// @file
/// Thread identity texts and the disk-space query.
///
/// getThreadIdOfString() and ConvertTID() work on std::thread::id, whose
/// value here is the POSIX thread handle; it is not the kernel thread id of
/// get_current_thread_id(). kq_df() reports the free and total space of the
/// file system that holds a path, in KiB.
///
/// Thread safety: no state; any thread may call them.
#ifndef KQ_OSAL_THREAD_IDENTITY_H
#define KQ_OSAL_THREAD_IDENTITY_H

#include <cstdint>
#include <string>
#include <thread>

#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// The identity as text: the handle's decimal digits, or
/// "thread::id of a non-executing thread" for an empty identity.
KQ_OSAL_API std::string getThreadIdOfString(const std::thread::id& id);
/// The identity as a number, saturated to 32 bits (2147483647 at most);
/// 0 for an empty identity.
KQ_OSAL_API int32_t ConvertTID(std::thread::id id);
/// Stores the free space (reserved blocks included) through @p free_kib and
/// the file system's size through @p total_kib, both in KiB: block counts
/// times block size in 64 bits, divided by 1024, cut to 32 bits (4 TiB and
/// more wrap). Returns 0. When @p path cannot be queried, stores 0 into both,
/// logs "statfs %s failed, errno %d" at level 300 and returns -1; a null
/// argument is refused the same way with "Invalid param".
KQ_OSAL_API int kq_df(const char* path, uint32_t* free_kib,
                      uint32_t* total_kib);

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_THREAD_IDENTITY_H
