# SPDX-License-Identifier: MIT
# `kq_osal_docs` target: API pages from the public headers with Doxygen, when Doxygen
# is installed; without it the target is simply not defined.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  # README.md (with its threading table) is the main page; the class pages
# carry each class's contract.
set(KQ_OSAL_DOXYGEN_INPUT
  "${PROJECT_SOURCE_DIR}/include ${KQ_OSAL_GENERATED_INCLUDE_DIR}/kq_osal/version.h ${PROJECT_SOURCE_DIR}/README.md")
  set(KQ_OSAL_DOXYGEN_OUTPUT "${PROJECT_BINARY_DIR}/docs")
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(kq_osal_docs
    COMMAND ${DOXYGEN_EXECUTABLE} ${PROJECT_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Building the API pages in ${KQ_OSAL_DOXYGEN_OUTPUT}/html"
    VERBATIM)
else()
  message(STATUS "kq_osal: Doxygen not found, no kq_osal_docs target")
endif()
