// SPDX-License-Identifier: MIT
#include "kq_osal/version.h"

#include "kq_osal/detail/asio_abi.h"

// The symbol of the Asio release and settings of this build: every file
// that includes the library's headers with that Asio references it
// (kq_osal/detail/asio_abi.h), so an object compiled against another
// build's headers does not link, or load, with this library. Its value is
// its own name, for `strings` and debuggers.
#define KQ_OSAL_ABI_STR2_(x) #x
#define KQ_OSAL_ABI_STR_(x) KQ_OSAL_ABI_STR2_(x)
extern "C" KQ_OSAL_API const char KQ_OSAL_ASIO_ABI_SYMBOL_[] =
    KQ_OSAL_ABI_STR_(KQ_OSAL_ASIO_ABI_SYMBOL_);
namespace {
constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
}  // namespace
static_assert(SameText(KQ_OSAL_ABI_STR_(KQ_OSAL_ASIO_ABI_SYMBOL_),
                       KQ_OSAL_ASIO_ABI_NAME),
              "the library compiles Asio with the settings that the configure "
              "recorded in <kq_osal/version.h>");

namespace kq {
namespace osal {

// Compiled into the library, so these report the library's own version even
// when the application was built against other headers.
int version() noexcept { return KQ_OSAL_VERSION; }

const char* version_string() noexcept { return KQ_OSAL_VERSION_STRING; }

}  // namespace osal
}  // namespace kq
