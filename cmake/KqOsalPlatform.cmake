# SPDX-License-Identifier: MIT
# kq_osal_platform: the compile definitions that fix the binary layout shared
# by the library and every program that uses it, kept in one place. The
# library, its stand-in log sink, the tests and the benchmarks link it; the
# installed package exports it (kq::osal_platform, a dependency of
# kq::osal) and kq_osal.pc writes the same list into its Cflags.
#
# - ASIO_DISABLE_STD_ALIGNED_ALLOC: Asio picks aligned_alloc or operator new
#   for handler memory by whether a standard header came before its own, and
#   that memory is shared through a per-thread cache between the library's
#   code and the application's code that uses Asio on the library's loops.
#   Fixing the choice for both sides keeps allocation and release paired
#   whatever the include order.
# - _FILE_OFFSET_BITS=64 _TIME_BITS=64 (32-bit targets): file sizes and time
#   are 64 bits wide. Applications that use Asio on the io_context handed
#   out by the library compile Asio's headers too, so both sides must agree.
set(KQ_OSAL_PLATFORM_DEFINITIONS ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND KQ_OSAL_PLATFORM_DEFINITIONS _FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

add_library(kq_osal_platform INTERFACE)
add_library(kq::osal_platform ALIAS kq_osal_platform)
target_compile_definitions(kq_osal_platform INTERFACE ${KQ_OSAL_PLATFORM_DEFINITIONS})
set_target_properties(kq_osal_platform PROPERTIES EXPORT_NAME osal_platform)
