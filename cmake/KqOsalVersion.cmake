# SPDX-License-Identifier: MIT
# <kq_osal/version.h>, generated from project(VERSION) into the build tree
# (and installed beside the other headers), so the macros, the runtime query
# in src/foundation/version.cpp, the package version and the SONAME can
# never disagree.
set(KQ_OSAL_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in"
  "${KQ_OSAL_GENERATED_INCLUDE_DIR}/kq_osal/version.h" @ONLY)
