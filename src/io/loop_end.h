// SPDX-License-Identifier: MIT
// The executor's call into the io part once its loop has ended.
#ifndef KQ_OSAL_SRC_IO_LOOP_END_H
#define KQ_OSAL_SRC_IO_LOOP_END_H

// The library's one declaration of asio::io_context, which follows Asio's
// inline version namespace when the build has one.
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

// On the executor's thread, after its loop has returned for good: kills the
// children of the processes started on @p io and ends its watches (see
// io/loop_resources.h). Does nothing when none was ever started.
void EndLoopResources(asio::io_context& io);

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_IO_LOOP_END_H
