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
# The settings that fix Asio's layout in the loop's memory, one macro each
# (their meaning: include/kq_osal/detail/asio_abi.h).
set(KQ_OSAL_ASIO_SETTINGS_DEFINES "")
foreach(_kq_setting IN LISTS KQ_OSAL_ASIO_SETTINGS)
  string(APPEND KQ_OSAL_ASIO_SETTINGS_DEFINES
    "#define KQ_OSAL_ASIO_${_kq_setting} ${KQ_OSAL_ASIO_${_kq_setting}}\n")
endforeach()
set(KQ_OSAL_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in"
  "${KQ_OSAL_GENERATED_INCLUDE_DIR}/kq_osal/version.h" @ONLY)
