# SPDX-License-Identifier: MIT
# <kq_osal/version.h>, generated from project(VERSION) into the build tree
# (and installed beside the other headers), so the macros, the runtime query
# in src/foundation/version.cpp, the package version and the SONAME can
# never disagree.
# It also records the Asio release of the build (cmake/KqOsalAsio.cmake).
if(KQ_OSAL_ASIO_VERSION_NAMESPACE)
  set(KQ_OSAL_ASIO_NAMESPACE_DEFINE
    "/// Asio's inline version namespace in the library's build: its names are\n/// asio::${KQ_OSAL_ASIO_VERSION_NAMESPACE}::...\n#define KQ_OSAL_ASIO_VERSION_NAMESPACE ${KQ_OSAL_ASIO_VERSION_NAMESPACE}")
else()
  set(KQ_OSAL_ASIO_NAMESPACE_DEFINE
    "// The library was built without an Asio version namespace.")
endif()
# The settings that fix Asio's layout in the loop's memory, one documented
# macro each (include/kq_osal/detail/asio_abi.h computes and compares them).
set(_kq_asio_setting_docs
  "HANDLER_TRACKING|1 with handler tracking (ASIO_ENABLE_HANDLER_TRACKING), else 0."
  "THREADS|1 with threads, 0 with ASIO_DISABLE_THREADS."
  "EPOLL|1 with the epoll reactor, 0 with ASIO_DISABLE_EPOLL."
  "EVENTFD|1 when the reactor is woken through eventfd, 0 with ASIO_DISABLE_EVENTFD."
  "TIMERFD|1 when the reactor's timers use timerfd, else 0."
  "IO_URING|0 without io_uring, 1 beside epoll (ASIO_HAS_IO_URING), 2 in its place (with ASIO_DISABLE_EPOLL)."
  "TYPEID|1 when services are found by type_info, 0 with ASIO_NO_TYPEID or without RTTI."
  "RECYCLING|1 when handler memory is recycled, 0 with ASIO_DISABLE_SMALL_BLOCK_RECYCLING."
  "THREAD_KEYWORD|1 when Asio's thread-local state uses the thread keyword, else 0."
  "ALIGNED_ALLOC|1 when handler memory comes from aligned_alloc, 0 with ASIO_DISABLE_STD_ALIGNED_ALLOC (the library's choice)."
  "TIME_BITS|The width of time_t in bits (64 with _TIME_BITS=64 on 32-bit glibc targets)."
  "OFFSET_BITS|The width of off_t in bits (64 with _FILE_OFFSET_BITS=64 on 32-bit glibc targets).")
set(KQ_OSAL_ASIO_SETTINGS_DEFINES "")
foreach(_kq_setting IN LISTS KQ_OSAL_ASIO_SETTINGS)
  set(_kq_doc "")
  foreach(_kq_entry IN LISTS _kq_asio_setting_docs)
    if(_kq_entry MATCHES "^${_kq_setting}\\|(.*)$")
      set(_kq_doc "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT _kq_doc)
    message(FATAL_ERROR "No description of the Asio setting ${_kq_setting}")
  endif()
  string(APPEND KQ_OSAL_ASIO_SETTINGS_DEFINES
    "/// ${_kq_doc}\n#define KQ_OSAL_ASIO_${_kq_setting} ${KQ_OSAL_ASIO_${_kq_setting}}\n")
endforeach()
set(KQ_OSAL_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in"
  "${KQ_OSAL_GENERATED_INCLUDE_DIR}/kq_osal/version.h" @ONLY)
