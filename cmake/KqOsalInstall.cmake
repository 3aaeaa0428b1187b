# SPDX-License-Identifier: MIT
# Install rules: headers, libraries, an exported CMake package
# (find_package(kq_osal CONFIG) -> kq::osal, kq::log) with a version file,
# and pkg-config files. Nothing installed holds an absolute build path.
include(CMakePackageConfigHelpers)

# The include folder reaches the exported targets through their
# INSTALL_INTERFACE include directories (src/CMakeLists.txt), once.
install(TARGETS kq_osal kq_log kq_log_syslog kq_osal_platform
  EXPORT kq_osalTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kq_osal ${PROJECT_SOURCE_DIR}/include/kq_log
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${KQ_OSAL_GENERATED_INCLUDE_DIR}/kq_osal/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kq_osal)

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
# Cflags carry the same definitions as the exported kq::osal_platform.
list(TRANSFORM KQ_OSAL_PLATFORM_DEFINITIONS PREPEND "-D" OUTPUT_VARIABLE _kq_osal_pc_defs)
list(JOIN _kq_osal_pc_defs " " KQ_OSAL_PC_CFLAGS)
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
