// SPDX-License-Identifier: MIT
// The library's Asio timer and signal set: their destructors, once.
#include "foundation/asio_objects.h"

namespace kq {
namespace osal {

kq_steady_timer::~kq_steady_timer() = default;

kq_signal_set::~kq_signal_set() = default;

}  // namespace osal
}  // namespace kq
