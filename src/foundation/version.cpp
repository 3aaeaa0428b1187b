// SPDX-License-Identifier: MIT
#include "kq_osal/version.h"

namespace kq {
namespace osal {

// Compiled into the library, so these report the library's own version even
// when the application was built against other headers.
int version() noexcept { return KQ_OSAL_VERSION; }

const char* version_string() noexcept { return KQ_OSAL_VERSION_STRING; }

}  // namespace osal
}  // namespace kq
