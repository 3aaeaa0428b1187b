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
set(KQ_OSAL_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in"
  "${KQ_OSAL_GENERATED_INCLUDE_DIR}/kq_osal/version.h" @ONLY)
