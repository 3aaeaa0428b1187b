# SPDX-License-Identifier: MIT
# Install rules: headers, libraries, an exported CMake package
# (find_package(kq_osal CONFIG) -> kq::osal, kq::log) with a version file,
# and pkg-config files. Nothing installed holds an absolute build path.
include(CMakePackageConfigHelpers)

install(TARGETS kq_osal kq_log kq_log_syslog
  EXPORT kq_osalTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kq_osal ${PROJECT_SOURCE_DIR}/include/kq_log
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(KQ_OSAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kq_osal)
install(EXPORT kq_osalTargets
  NAMESPACE kq::
  DESTINATION ${KQ_OSAL_CMAKE_DIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/kq_osalConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kq_osalConfig.cmake
  INSTALL_DESTINATION ${KQ_OSAL_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/kq_osalConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kq_osalConfig.cmake
  ${PROJECT_BINARY_DIR}/kq_osalConfigVersion.cmake
  DESTINATION ${KQ_OSAL_CMAKE_DIR})

# pkg-config: paths relative to ${prefix} (pcfiledir-based), so the tree can
# be relocated into a sysroot or staging folder.
set(KQ_OSAL_PC_CFLAGS "-DASIO_DISABLE_STD_ALIGNED_ALLOC")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  string(APPEND KQ_OSAL_PC_CFLAGS " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()
set(KQ_OSAL_PC_LIBS_PRIVATE "-pthread")
file(RELATIVE_PATH KQ_OSAL_PC_PREFIX_FROM_PCDIR
  "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kq_osal.pc.in
  ${PROJECT_BINARY_DIR}/kq_osal.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kq_log.pc.in
  ${PROJECT_BINARY_DIR}/kq_log.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kq_log_syslog.pc.in
  ${PROJECT_BINARY_DIR}/kq_log_syslog.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kq_osal.pc ${PROJECT_BINARY_DIR}/kq_log.pc
  ${PROJECT_BINARY_DIR}/kq_log_syslog.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
